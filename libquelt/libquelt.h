// Reader units: fingerprint readers, barcode readers and LED text displays
// on the serial ports or the USB virtual port, behind one front interface.
//
// Every unit is one fp_reader record.  The caller writes the request fields,
// calls a quelt_* operation and reads the results back from the record; the
// operations themselves return only neutral values.  All records share the
// library's port tables and the FS83 user list, so every call must come from
// one thread.
#pragma once
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Type codes.  A family matches when (type & mask) == mask.
#define READER_TYPE_BIOSCRYPT 0x104
#define READER_TYPE_FS83 0x108
#define READER_TYPE_VIRDI 0x110
#define READER_TYPE_LUMIDIGM 0x120
#define READER_TYPE_GTM5 0x140
#define READER_TYPE_FINGERPRINT 0x100
#define READER_TYPE_BARCODE 0x200
#define READER_TYPE_BARCODE_38400 0x201
#define READER_TYPE_BARCODE_9600 0x202
#define READER_TYPE_BARCODE_STOCK_38400 0x208
#define READER_TYPE_BARCODE_STOCK_9600 0x210
#define READER_TYPE_DISPLAY_STATIC 0x401
#define READER_TYPE_DISPLAY_GTXC 0x402

// Mode bits of a fingerprint type code.
#define READER_MODE_IDENTIFY 0x0001
#define READER_MODE_VERIFY 0x0002
#define READER_MODE_VERIFY_ONLY 0x8000

// Reader ids given by the terminal.
#define READER_ID_UNIT1 4
#define READER_ID_UNIT2 5

// Port numbers: 0 to 6 serial ports, this one the USB virtual port.
#define READER_PORT_USB 64

// First byte of gpio.
#define READER_GPIO_OFF 0
#define READER_GPIO_LED1 13
#define READER_GPIO_LED2 14
#define READER_GPIO_LED3 15

// enrollmessage values besides language word numbers.
#define ENROLL_MESSAGE_NONE 0
#define ENROLL_MESSAGE_BEEP (-1)

// Error codes in ferr.  32 to 67 are answers of the unit; any other non-zero
// code is a fault after which the pollers reset their state.
#define FERR_NONE 0
#define FERR_TIMEOUT (-1)
#define FERR_NO_MATCH 32
#define FERR_DB_FULL 33
#define FERR_STORE_FAILED 34
#define FERR_BAD_IMAGE 35
#define FERR_CRC_SENDING 36
#define FERR_TIMEOUT_LOADING 37
#define FERR_USER_ABSENT 38
#define FERR_UNKNOWN 39
#define FERR_REFUSED 40
#define FERR_TIMEOUT_SENDING 41
#define FERR_COMMS 42
#define FERR_READER_EMPTY 48
#define FERR_NOT_SUPPORTED 54
#define FERR_REPEAT 55
#define FERR_DB_ERROR 60
#define FERR_DB_DELETE_FAILED 61
#define FERR_SPOOF 62
#define FERR_DUPLICATE 63
#define FERR_CAPTURE_TIMEOUT 64
#define FERR_LATENT 65
#define FERR_CAPTURE_CANCELLED 66
#define FERR_TOO_MANY_TEMPLATES 67
#define FERR_DELETE_ALL_FAILED 68
#define FERR_DELETE_FAILED 69

#define QUELT_DATA_SIZE 800
#define QUELT_BUFFER_SIZE 6300
#define QUELT_FP_SIZE 6300

// Values of `error` besides the unit's status byte.
#define QUELT_ERROR_TIMEOUT (-1)
#define QUELT_ERROR_MALFORMED (-17)

typedef struct fp_reader {
  int32_t type;        // type code, set at creation
  int32_t com_port;    // 0..6 serial, 64 USB virtual port
  int32_t com_handle;  // open descriptor of the port
  int32_t readerid;    // 4 or 5
  int32_t command;     // request: command code
  int32_t wparam;      // request: 16-bit extra parameter
  int32_t param1;      // request parameter; after a reply, its parameter 1
  int32_t param2;      // request parameter; after a reply, its parameter 2
  int32_t flag;        // request flag; after a reply, its flag or status
  int32_t datalen;     // bytes of data to send with the request
  unsigned char data[QUELT_DATA_SIZE];  // outgoing data; display text
  int32_t card;        // user id of the enrolment or verification
  int32_t lastcard;    // last card reported (repeat suppression)
  time_t lastcardtime; // monotonic second lastcard was reported
  int32_t acknowledge;
  int32_t acknowledged;
  int32_t buffertimeout;   // deadline of the awaited reply, monotonic seconds (log only)
  int32_t bufferwaiting;   // 1 while a reply is awaited
  unsigned char buffer[QUELT_BUFFER_SIZE];  // receive buffer; barcode text
  int32_t bufferplace;     // bytes received into buffer
  int32_t buffercomplete;  // 1 when a reply or a time-out is recorded
  int32_t replysize;       // expected data part of the reply (0 header only)
  int32_t errorbit;
  int32_t error;           // last exchange: unit status, -1 time-out, -17 malformed
  struct timeval timerstart;  // last transmission or reception (monotonic)
  time_t enrollpause;
  int32_t pollmode;        // identify/verify poller state; 4 finger being processed
  int32_t enrollmode;      // enrolment state; 0 none or ended
  int32_t enrollmessage;   // what the terminal shows during enrolment
  int32_t samplenumber;
  int32_t enrolltype;
  unsigned char fp[QUELT_FP_SIZE];  // template
  int32_t fplen;           // bytes in fp; 0 none
  int32_t fpf;             // type code of the unit that made the template in fp
  int32_t fnew;            // result: card identified or read
  int32_t ferr;            // result: FERR_* code
  int32_t verifycard;      // >0 verify this card, <0 accept -N on any finger, 0 identify
  int32_t seclevel;
  int32_t firmvermajor;    // 0: the unit never answered; its family is skipped
  int32_t firmverminor;
  int32_t freeram;
  uint32_t fpcrc;          // tools_crc32 of the template's checked range
  int32_t autosense;
  uint32_t statuscmd;
  uint32_t statusmode;
  uint32_t statusparam;
  uint32_t statusacq;
  uint32_t ninesix;
  uint32_t beep;
  uint32_t verify;
  uint32_t fpq;            // match quality of the last identification
  int32_t spoofscore;
  int32_t threshold;
  int32_t imageq;          // enrolment image quality, percent
  int32_t fprepeattime;    // seconds within which the same card is refused
  int32_t lasttx;
  int32_t ignoreempty;
  int32_t noduplicates;
  int32_t minfpq;
  int32_t verifyretries;
  unsigned char gpio[4];   // gpio[0]: LED byte
  // Library-private from here on.
  int64_t deadline_ms;     // deadline of the awaited reply, timebase_mono_ms
  int64_t exchange_end_ms; // hard end of an immediate exchange, timebase_mono_ms
  // Lumidigm working data, one set per unit.
  int32_t poll_repeat;     // status sends still allowed for the running identification
  int32_t poll_errors;     // status receive failures of the running identification
  int32_t enroll_beep[3];  // ACQ_PROCESSING reports per enrolment sample
  int32_t enroll_isfinger;
  int32_t enroll_errors;   // consecutive enrolment receive failures
  int32_t enroll_fplentemp;  // template length held back while the image is rated
  int32_t enroll_imagelen;
  unsigned char* enroll_image;  // WSQ reply buffer (malloc'd), or null
} fp_reader;

// One user stored on an FS83 unit (filled by fs83_get_list).
typedef struct fp_userlist {
  int32_t idlow;
  int32_t idhigh;
  int32_t type;       // the unit's user flags
  int32_t seclevel;   // type & 3
  int32_t identify;   // type >> 2
  uint32_t fpcrc;     // tools_crc32 of the template from byte 100 on
  struct fp_userlist* next;
  struct fp_userlist* previous;
} fp_userlist;

// Head of the FS83 user list (one list for all FS83 units).
extern fp_userlist* gfirstuser;

// Always 0; nothing to do.
int32_t quelt_init(int32_t argc, char** argv);
// Creates and opens a unit; null when the port cannot be opened, memory
// runs out or the type names a family this build has no driver for.
fp_reader* quelt_init_reader(int32_t p_port, int32_t p_type, int32_t p_id, int32_t threshold,
                             int32_t seclevel, int32_t fprepeattime, int32_t noduplicate);
int32_t quelt_set_enroll_mode(fp_reader* p_reader, int32_t p_card);
void quelt_get_stats(fp_reader* p_reader);
int32_t quelt_poll(fp_reader* p_reader);
int32_t quelt_put_finger(fp_reader* p_reader, int32_t p_card, int32_t complete);
int32_t quelt_delete_finger(fp_reader* p_reader, int32_t p_card, int32_t p_index, int32_t complete);
int32_t quelt_get_finger(fp_reader* p_reader, int32_t p_card);
int32_t quelt_delete_all(fp_reader* p_reader);
int32_t quelt_sync(fp_reader* p_reader);
int32_t quelt_reset(fp_reader* p_reader);
void quelt_get_gpio(fp_reader* p_reader);
void quelt_set_gpio(fp_reader* p_reader);
void quelt_set_working_db(fp_reader* p_reader);
void quelt_write_display(fp_reader* p_reader);

// Timing setting for tests: every pause, pacing gap and deadline of the
// library is multiplied by p_scale (1.0, the default, is the product's
// timing; values outside (0, 1] are ignored).
void quelt_set_time_scale(double p_scale);
double quelt_get_time_scale(void);

#ifdef __cplusplus
}
#endif
