// The network service's process-wide state: version, exit codes, the
// settings of the service group of thisdev and the push scheduler.
#pragma once
#include <stdint.h>

#define STAVLO_NAME "Stavlo"
#define STAVLO_VERSION_TEXT "3.02i"
#define STAVLO_VERSION_NUMBER 3029

#define SERVICE_EXIT_NO_SERIAL (-1)
#define SERVICE_EXIT_DB_OPEN 2
#define SERVICE_EXIT_CONFIG 3
#define SERVICE_EXIT_VERSION 7
#define SERVICE_EXIT_LISTEN 9
#define SERVICE_EXIT_NO_MEMORY 10
#define SERVICE_EXIT_RESTART 100

#define STAVLO_SLOTS 5
// One slot more for the loopback listener that only the server tunnel is
// told about.
#define STAVLO_TABLE_SLOTS (STAVLO_SLOTS + 1)
#define STAVLO_BUFFER 65535
#define STAVLO_MAX_ACCEPTED 4

#define STAVLO_DB_PATH "/var/local/data/varnclock.db"
#define STAVLO_SERIAL_PATH "/var/local/data/SerialNumber.txt"

#ifdef __cplusplus
extern "C" {
#endif

// Settings (loaded from thisdev row 1, or defaults).
extern char gServerIPStr[16];
extern uint32_t gServerIPuint32;
extern int32_t gServerPort;
extern int32_t gServerSecure;
extern char gClientIPStr[16];
extern uint32_t gClientIPuint32;
extern int32_t gClientPort;
extern int32_t gClientSecure;
extern int32_t gEnabled;
extern int32_t gInitialised;
extern int32_t gLog;
extern int32_t gIdleTimeout;
extern int32_t gConnectionTimeout;
extern int32_t gRetryClientConnect;
extern int32_t gWaitIdealMin;
extern int32_t gWaitMax;
extern int32_t gCountIdealMin;
extern int32_t gCountMax;
extern uint32_t gConnectionInterval;
extern int32_t gDebug;
extern uint32_t gQuiet;
extern int32_t gStunnelUsed;
extern int32_t gSerialNumber;
extern int32_t gReboot;

// The greeting with the serial number filled in (13 bytes and a NUL).
extern char gGreeting[14];

// Push scheduler (UTC seconds as the wall clock gives them; the decisions
// themselves run on the monotonic clock, see instructions.h).
extern int32_t gMakeClientConnection;
extern int32_t gDataAvailableCount;

#ifdef __cplusplus
}
#endif
