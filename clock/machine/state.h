// The run-time state tree of the terminal program: root, flags, settings and
// the byte-code machines with their register blocks.  Plain records with
// public fields; every record is allocated zero-filled.
#pragma once
#include <poll.h>
#include <signal.h>
#include <stdint.h>

#include <atomic>

#include "common.h"

struct sqlite3;

// Owned by the reader-unit library and the camera library.
typedef struct fp_reader fp_reader;
typedef struct cam_type cam_type;

typedef struct unitedstates_t unitedstates_t;
typedef struct vm_t vm_t;

// Run-time flags shared with worker threads and signal counters.
typedef struct globalstate_t {
  volatile sig_atomic_t SQLError;
  volatile sig_atomic_t DBInitialised;
  volatile sig_atomic_t Reboot;
  volatile sig_atomic_t BusyListening;
  // Shared with the clocking writer: set, cleared and counted without locks.
  std::atomic<int32_t> WriteThreadBusy;
  volatile sig_atomic_t InternetTimeTheadBusy;
  volatile sig_atomic_t BusyHouseKeeping;
  volatile sig_atomic_t BusyEnrolling;
  volatile sig_atomic_t AddressFree[STATE_DVM_SLOTS];
  volatile sig_atomic_t ConfigureDaughter[STATE_DVM_SLOTS];
  volatile sig_atomic_t NoBroadcastDisplay[STATE_DVM_SLOTS];
  volatile sig_atomic_t GetStatsSoon;
  volatile sig_atomic_t NeedToRefreshDB;
  std::atomic<int32_t> NeedToDataAvailable;
} globalstate_t;

// Settings and device data.
typedef struct globaldata_t {
  int32_t altdb;
  int32_t fd485;
  int32_t fdh;
  int32_t Log;
  int32_t IdleTimeout;
  int32_t KeepClockings;
  int32_t AutoReader;
  int32_t MaxUnknownCards;
  int32_t InternetTimeOnBoot;
  int32_t DefaultModel;
  int32_t SuCount;
  int32_t AdminCount;
  int32_t EmpCount;
  int32_t Special;
  int32_t DateFormat;
  int32_t DefaultSequence;
  int32_t SerialNumber;
  int32_t strictFPEnroll;
  uint32_t debug;
  uint32_t modem;
  uint32_t modemprovider;
  uint32_t deleteperiod;
  uint32_t ntp;
  int32_t LowPowerStart;
  int32_t LowPowerTimeout;
  int32_t LowPowerEnabled;
  int32_t IgnoreReaders;
  int32_t OldClockingDataExists;
  int32_t LastOldClockingDataExists;
  int32_t CRCErrors;
  int32_t ResendsCount;
  int32_t ScheduleNextEventDue;
  int32_t ScheduleNextChore1Due;
  int32_t ScheduleNextChore2Due;
  int32_t ScheduleOldDataTime;
  int32_t ScheduleCheckOldDataInterval;
  int32_t ScheduleCheckExtWDTInterval;
  int8_t broadcastlcdtx;
  int8_t broadcastlcdty;
  char lcdbroadcastline3[STATE_BROADCAST_LINE_SIZE];
  char lcdbroadcastline4[STATE_BROADCAST_LINE_SIZE];
  int32_t polycompaddress;
  int32_t polycompcomport;
  char IPStr[16];
  char domainname[STATE_DOMAINNAME_SIZE];
  char InternetTimeServer1[40];
  char InternetTimeServer2[40];
  char InternetTimeServer3[40];
  char InternetTimeServer4[40];
  char InternetTimeServer5[40];
  char InternetTimeServer6[40];
  char tz_new[80];
  char tz_current[80];
  char language[80];
  char DefaultEmpPass[STATE_TEXT_SIZE];  // emp.pass of employees made here
  char SQLErrorStr1[STATE_TEXT_SIZE];
  char SQLErrorStr2[STATE_TEXT_SIZE];
  struct sqlite3* db;
  struct pollfd* pollfds;
} globaldata_t;

// Main register block.
typedef struct vm_registers_t {
  int32_t err;
  int32_t inm;
  int32_t cnew;
  int32_t cic;
  int32_t ce;
  int32_t cie;
  uint32_t lcn;
  uint32_t icn;
  int32_t eexd;
  int32_t cia;
  int32_t cisu;
  int32_t crid;
  int32_t cnv;
  int32_t fp;
  int32_t seclevel;
  int32_t chs;
  int32_t cseq;
  int32_t ckey;
  int32_t cdt;
  uint32_t ct;
  int32_t dt;
  int32_t clty;
  int32_t sqlr;
  int32_t aa;
  int32_t aat;
  int32_t td;
  int32_t tdt;
  int32_t nade;
  int32_t naa;
  int32_t ntd;
  int32_t nrbi;
  int32_t fnew;
  int32_t xen;
  int32_t exdate;
  int32_t menuc;
  int32_t menui;
  int32_t sds;
  int32_t si1, si2;
  int32_t ay, by, cy, dy, ey, fy, gy, hy, iy, jy;
  int32_t _wait;
  // Written by the internet-time thread (1 running, 2 set, 15 every server
  // failed): read and write it only through state_internettimeresult_*.
  int32_t _internettimeresult;
  int32_t _input_mode;
  int32_t _input_chars;
  int32_t sinl;
  int32_t listlen;
  uint32_t clock;
  uint32_t fpq;
  uint32_t imageq;
  int32_t rchk;
  int32_t allowaccess;
  int32_t allowtnaclocking;
  int32_t empmessage;
  uint32_t remoteled;
  uint32_t cam1time;
  int32_t jobbutton;
  char err1[STATE_TEXT_SIZE];
  char err2[STATE_TEXT_SIZE];
  char scn[STATE_TEXT_SIZE];
  char cen[STATE_TEXT_SIZE];
  char cedn[STATE_TEXT_SIZE];
  char dts[STATE_TEXT_SIZE];
  char aas[STATE_TEXT_SIZE];
  char tds[STATE_TEXT_SIZE];
  char naas[STATE_TEXT_SIZE];
  char ntds[STATE_TEXT_SIZE];
  char _dts[STATE_TEXT_SIZE];
  char xens[STATE_TEXT_SIZE];
  char xedn[STATE_TEXT_SIZE];
  char ss1[STATE_TEXT_SIZE];
  char ss2[STATE_TEXT_SIZE];
  char ss3[STATE_TEXT_SIZE];
  char ss4[STATE_TEXT_SIZE];
  char _input[STATE_TEXT_SIZE];
  char sa[STATE_TEXT_SIZE];
  char sb[STATE_TEXT_SIZE];
  char sc[STATE_TEXT_SIZE];
  char sd[STATE_TEXT_SIZE];
  char se[STATE_TEXT_SIZE];
  char sf[STATE_TEXT_SIZE];
  char sin[STATE_TEXT_SIZE];
} vm_registers_t;

// Scratch register block.
typedef struct vm_xregisters_t {
  int32_t ax, bx, cx, dx, ex, fx, gx, hx, ix, jx;
  int32_t triplet;
  char s1x[STATE_TEXT_SIZE];
} vm_xregisters_t;

// Rule registers of one reader id.
typedef struct vm_rregisters_t {
  int32_t loaded;
  int32_t tnadirrule;
  int32_t areain, areaout;
  int32_t accessdirrule;
  int32_t accessarearule;
  int32_t accesspayrollrule;
  int32_t rbit, rbot;
  int32_t rbia, rboa;
  int32_t dda;
  int32_t rdel;
  char areaindesc[STATE_TEXT_SIZE];
  char areaoutdesc[STATE_TEXT_SIZE];
} vm_rregisters_t;

// Board settings block.
typedef struct vm_registers_daughter_values_t {
  int32_t lcdtx;
  int32_t lcdty;
  int32_t fpcomport1;
  int32_t fptype1;
  int32_t fprepeattime1;
  int32_t fpcomport2;
  int32_t fprepeattime2;
  int32_t fptype2;
  int32_t defaulttimezone;
  int32_t overridetimezone;
  int32_t timezoneoninonly;
  int32_t defaultnoaccess;
  int32_t defaultpayroll;
  int32_t locked;
  int32_t edition;
  int32_t cam1;
  int32_t fpthreshold1;
  int32_t fpthreshold2;
  int32_t seclevel1;
  int32_t seclevel2;
  int32_t doorfeedback;
  int32_t door_timeout_ms[3];
  int32_t dininvert;
  int32_t din;
  int32_t _dooropen;
  int32_t dooropen[3];
  int32_t randomcheck;
  int32_t randomchecktotal;
  int32_t checktime;
  int32_t rcrelay;
  int32_t rcrelayms;
  int32_t cam1brightness;
  int32_t cam1control;
  int32_t cam1size;
  uint32_t optionsf1;
  uint32_t optionsf2;
  int32_t noduplicatesf1;
  int32_t noduplicatesf2;
  int32_t minfpqf1;
  int32_t minfpqf2;
  int32_t verifyretriesf1;
  int32_t verifyretriesf2;
  uint32_t jobclocklineno;
  int32_t ty1, ty2, ty3;
} vm_registers_daughter_values_t;

#define RS485_DATA_SIZE 240

// Outgoing packet under construction.
typedef struct rs485_packet_t {
  uint8_t rs485_data[RS485_DATA_SIZE];
  int32_t rs485_data_length;
  int32_t rs485_first_crc_pos;
} rs485_packet_t;

// Private data of a machine.  The sequence time-out and DELAY deadlines are
// kept on the monotonic clock (seconds and milliseconds of timebase_mono_ms).
typedef struct vm_data_t {
  int32_t rs485_dest_addr;
  int32_t lastsu_deptid;
  int32_t seq_timeout_ms;
  int32_t seq_timeout_jump;
  int32_t seq_timeout_check_s, seq_timeout_check_ms;
  int32_t seq_delay_s, seq_delay_ms;
  rs485_packet_t* rs485_packet;
  char* sqlstr;
  int8_t lcd_cursor;
  int8_t _lcd_cursor_goto;
  char lastsu[STATE_TEXT_SIZE];
  int32_t door_timeout_check_s[3];
  int32_t door_timeout_check_ms[3];
  // Last failed load of the default sequence (number, monotonic ms), so a
  // broken default is retried after a hold instead of on every pass.
  int32_t default_fail_seq;
  int64_t default_fail_mono_ms;
  // Cursor column of the keypad input's text and phone fields.
  int32_t cursorx;
  // A board card read while the machine waited for nothing, kept for its
  // next idle card wait (held_card 0: none), and the card a wait last took.
  int32_t held_card;
  uint32_t held_value;
  int32_t held_reader, held_type;
  int64_t held_mono_ms;
  int32_t answered_card;
  uint32_t answered_value;
} vm_data_t;

// One display-list entry.
typedef struct vm_list {
  char* display;
  struct vm_list* previous;
  struct vm_list* next;
} vm_list;

// Access rights of the current employee.
typedef struct vm_emp_access_type {
  int32_t accessin;
  int32_t accessout;
  int32_t payroll;
  int32_t pathingin;
  int32_t pathingout;
  int32_t apbin;
  int32_t apbout;
  int32_t lockdoor;
  int32_t opendoor;
  int32_t timezoneok;
} vm_emp_access_type;

// One access time zone: a start and an end second of the local day for each
// weekday (Friday's end is `friend_`: the plain name is a C++ keyword).
typedef struct timezone_type {
  int32_t id, setid, num;
  int32_t monstart, monend;
  int32_t tuestart, tueend;
  int32_t wedstart, wedend;
  int32_t thustart, thuend;
  int32_t fristart, friend_;
  int32_t satstart, satend;
  int32_t sunstart, sunend;
  struct timezone_type* previous;
  struct timezone_type* next;
} timezone_type;

// One byte-code virtual machine.
struct vm_t {
  int32_t addr;
  int32_t serial;
  int32_t codesize;
  int32_t ip;
  int32_t ipstack[STATE_IPSTACK_SIZE];
  int32_t ipstacktop;
  vm_registers_t* reg;
  vm_registers_daughter_values_t* dreg;
  vm_xregisters_t* xreg;
  vm_rregisters_t* rreg[STATE_RREG_BLOCKS];
  vm_data_t* data;
  uint8_t* code;
  vm_list* list_first;
  vm_list* list_last;
  vm_emp_access_type* empaccess;
  unitedstates_t* us;
  fp_reader* fpreader1;
  fp_reader* fpreader2;
  cam_type* cam;
};

// Root of the state tree.
struct unitedstates_t {
  globalstate_t* gs;
  globaldata_t* gd;
  vm_t* dvm[STATE_DVM_SLOTS];
  vm_t* evm;
  vm_t* svm;
};

#ifdef __cplusplus
extern "C" {
#endif
// Atomic access to the internet-time result of a register block.
int32_t state_internettimeresult_get(vm_registers_t* p_reg);
void state_internettimeresult_set(vm_registers_t* p_reg, int32_t p_value);
#ifdef __cplusplus
}
#endif

// Life cycle.
void state_init(unitedstates_t** p_us);
void state_kill(unitedstates_t** p_us);
void state_create_vm(vm_t** p_vm, unitedstates_t* p_us, int p_addr);
void state_free_vm(vm_t** p_vm);
void state_free_code(vm_t* p_vm);
void state_clear_reg(vm_t* p_vm);
void state_clear_xreg(vm_t* p_vm);
void state_free_vmregisters(vm_registers_t** p_reg);
// Empty hook called first by state_free_vmregisters.
void state_free_vmfpregisters(vm_registers_t* p_reg);
void state_free_vmxregisters(vm_xregisters_t** p_xreg);
void state_free_vmrregisters(vm_rregisters_t** p_rreg);
void state_free_vmdregisters(vm_registers_daughter_values_t** p_dreg);
void state_free_vmdata(vm_data_t** p_data);
void state_free_globaldata(globaldata_t** p_gd);
void state_free_globalstate(globalstate_t** p_gs);

// 1 when every block of the tree was built (start-up refuses to run on a
// partial tree).
int state_tree_complete(const unitedstates_t* p_us);
