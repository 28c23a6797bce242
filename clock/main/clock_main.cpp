/*
 * Runs the terminal from start-up to hand-over. clock_main applies the time scales, utils_init
 * opens the log, state tree, database and bus, clock_startup loads the settings and starts the
 * clocking writer, and clock_main_pass then repeats until it returns non-zero. A result of 1 leads
 * to clock_exit, which tears down and may start a reboot or shutdown script; 2 means the hand-over
 * was already tried and the tree must not be touched. The passes share the state tree and the
 * counters in clock_loop_t, and pick up worker threads' requests from flags in the tree.
 */
#include "clock_main.h"
#include "clocking_writer.h"

#include <errno.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "command_in.h"
#include "generate.h"
#include "camera.h"
#include "command_out.h"
#include "handshake.h"
#include "idle.h"
#include "libplosk.h"
#include "libquelt.h"
#include "libvindle.h"
#include "netinfo.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/runner.h"
#include "platform/signals.h"
#include "platform/timebase.h"
#include "platform/watchdog.h"
#include "rs485.h"
#include "schedule.h"
#include "services.h"
#include "sqlbits_retention.h"
#include "sqlbits_links.h"
#include "sqlbits_settings.h"
#include "state_loader.h"
#include "state_interp.h"
#include "state_ins_register.h"
#include "state_regs.h"
#include "timekeep.h"
#include "words.h"

namespace {

bool file_exists(const char* p_abs) { return access(root_path(p_abs).c_str(), F_OK) == 0; }

void print_banner(FILE* p_out) { std::fprintf(p_out, "%s %s\n", CLOCK_PRODUCT_NAME, CLOCK_VERSION); }

void print_usage(void) {
  std::printf("\n");
  print_banner(stdout);
  std::printf(
      "\nUsage: clock [options]\n\nOptions:\n"
      "  --485loop     485 Listening Loop\n"
      "  --getstats    Gets Daughterboard Stats\n"
      "  --gettime     Update Time from Internet Servers\n"
      "  --reboot      Reboots Daughterboard(s)\n"
      "  --resetstats  Reset Stats\n"
      "  --trash       Sends random 485 data to Daughterboard(s)\n"
      "  --truncate    Truncate Old Clockings\n"
      "  --nofpreset   Do not power off Fingerprint reader on Tavrik startup\n\n");
  std::fflush(stdout);
}

// Opens the database: restored from its compressed copy when missing, up
// to 12 attempts, then the alternate copy.  0, or -2.
int open_database(unitedstates_t* p_us) {
  static const char* fn = "utils_init";
  globaldata_t* gd = p_us->gd;
  std::string path = root_path(CLOCK_DB_FILE);
  if (access(path.c_str(), R_OK) != 0) {
    std::string copy = root_path(CLOCK_DB_COPY);
    std::string gz = path + ".gz";
    // The copy is named after the database plus ".gz" because gzip -d drops that suffix, which
    // puts the unpacked file exactly at path. Neither result is checked: a failed restore shows up
    // as a failed open below.
    runner_exec_vector({"cp", copy, gz}, nullptr);
    runner_exec_vector({"gzip", "-d", gz}, nullptr);
  }
  int rc = -1;
  for (int attempt = 1; attempt <= 12; attempt++) {
    rc = vindle_db_init(&gd->db, path.c_str());
    log_debugfx(fn, "Attempting to Open database %s. Result = %d \n", path.c_str(), rc);
    if (rc == 0) break;
    // The handle of a failed attempt is released before the next one overwrites it.
    vindle_db_kill(&gd->db);
    // No pause follows the last attempt, so twelve attempts wait 11 times 5 s, 55 s at scale 1.0,
    // on top of the opens themselves.
    if (attempt < 12) timebase_pause_ms(clock_scaled_ms(5000));
    // The retries alone come close to the hang limit; the power cycle follows.
    watchdog_poll();
  }
  if (rc != 0) {
    std::string alt = root_path(CLOCK_DB_ALTERNATE);
    log_errorfx(fn, "Unable to open SQLite database %s -- Attempting Alternate %s \n", path.c_str(), alt.c_str());
    // The script must finish before the alternate file is opened on the next lines.
    runner_system(runner_quote(root_path("/usr/local/bin/altdb.sh")).c_str());
    log_debugfx(fn, "script completed : \n");
    if (vindle_db_init(&gd->db, alt.c_str()) != 0) {
      vindle_db_kill(&gd->db);
      // Later code tests this pointer before it uses or closes the database.
      gd->db = nullptr;
      log_errorfx(fn, "Error in function: utils_init() Error initilising SQLite database %s\n", path.c_str());
      return -2;
    }
    log_errorfx(fn, "Warning: Alternate Database in use \n");
    // Remembered for the rest of the run; --resetstats, for one, leaves the alternate database
    // alone.
    gd->altdb = 1;
  }
  log_debugfx(fn, "db initalisation complete \n");
  return 0;
}

// 1 while a worker thread may still use the database or the tree.
bool threads_busy(unitedstates_t* p_us) {
  // A missing tree counts as not busy, so callers need no null test of their own.
  return p_us && p_us->gs && (p_us->gs->WriteThreadBusy || p_us->gs->InternetTimeTheadBusy);
}

// Tear-down before a script takes over.  With a worker thread still busy
// the database and the tree stay (the script replaces the process).
void kill_before_handover(unitedstates_t** p_us) {
  if (threads_busy(*p_us)) {
    log_errorfx("clock_exit", "A worker thread is still busy: database and state left to the process end\n");
    // Only the two device handles are closed here; the worker may still be using the database and
    // the tree.
    handshake_io_kill(&(*p_us)->gd->fdh);
    rs485_kill(&(*p_us)->gd->fd485);
    return;
  }
  utils_kill(p_us);
}

// Set once a board's request made the bus reader send 0x3E.
bool gBoardShutdownSent = false;

// Broadcasts the request to the boards. The bus must still be open, so call it before
// kill_before_handover.
void pseudo_shutdown(vm_t* p_vm) {
  log_debugfx("clock_exit", "Pseudo shutdown request\n");
  command_out_header(p_vm, ADDRESS_BROADCAST);
  command_out_add_command(p_vm, COMMAND_PSEUDO_SHUTDOWN);
  command_out_send_packet(p_vm);
}

void remove_indicator(const char* p_msg) {
  if (unlink(root_path(CLOCK_INDICATOR_FILE).c_str()) != 0) log_errorfx("main", "%s", p_msg);
}

// The addressing step and, before the first good read, the start-up watch.
// 1 when the program was handed over (or must end).
int addressing_step(unitedstates_t* p_us, clock_loop_t* p_loop) {
  // Works with p_loop as a small state machine: ask the boards, wait until the addressing step
  // reports ENTERED, ask again, until a read succeeds or the retries run out. clock_startup makes
  // the first request, which is why the loop starts with timeoutwait set.
  vm_t* evm = p_us->evm;
  // readsuccess is not cleared again during the run, so after the first good read this branch is
  // taken on each pass. Removing the indicator file here makes a later silent start count as the
  // first one again.
  if (p_loop->readsuccess || !p_loop->startup) {
    state_manage_address_state(evm, 0, &p_loop->tv_busyexpiretime);
    p_loop->startup = 0;
    if (file_exists(CLOCK_INDICATOR_FILE)) remove_indicator("Could not remove indicator file (startup = 0).\n");
    return 0;
  }
  if (p_loop->timeoutwait) {
    if (state_manage_address_state(evm, 0, &p_loop->tv_busyexpiretime) == ADDRESSING_RESULT_ENTERED)
      p_loop->timeoutwait = 0;
    return 0;
  }
  // The boards are only asked while the database is initialised: a terminal
  // waiting to be set up is not one whose bus is silent, and the watch goes
  // on once it is.
  if (!p_us->gs->DBInitialised) return 0;
  // The retry count drops once per request, not once per pass. From 15 it reaches 0 at the
  // fifteenth request made here, and the hand-over follows in that same pass without waiting for
  // an answer.
  state_manage_address_state(evm, 2, &p_loop->tv_busyexpiretime);
  p_loop->timeoutwait = 1;
  if (--p_loop->retry > 0) return 0;
  log_errorfx("main", "Too many retries. Retry/Shutdown\n");
  // The tear-down takes the address of a pointer, and this copy is what it works on. The caller's
  // own pointer is not updated and may be left pointing at a released tree.
  unitedstates_t* us = p_us;
  // The file outlives the restart and so carries one bit to the next run. The first silent start
  // creates it and reboots; if the next start is silent too, the file is found, removed, and the
  // terminal shuts down instead of rebooting again and again.
  if (file_exists(CLOCK_INDICATOR_FILE)) {
    remove_indicator("Could not remove indicator file.\n");
    pseudo_shutdown(evm);
    kill_before_handover(&us);
    utils_reboot(2);
  } else {
    FILE* f = std::fopen(root_path(CLOCK_INDICATOR_FILE).c_str(), "w");
    if (f)
      std::fclose(f);
    else
      log_errorfx("main", "Error creating indicator file\n");
    kill_before_handover(&us);
    utils_reboot(1);
  }
  // The script could not be started: the run ends with 0.  The tree may
  // be gone, so the caller must not touch it again.
  p_loop->exitcode = CLOCK_EXIT_OK;
  // clock_main_pass passes 2 on, and clock_main then returns at once without clock_exit, which
  // would read the released tree.
  return 2;
}

bool any_request_latched() {
  return gRequestToTalk01 || gRequestToTalk02 || gRequestToTalk03 || gRequestToTalk04 || gRequestToTalk06;
}

}  // namespace

void utils_register_signals(void) {
  const int sigs[] = {SIGTERM, SIGINT, MYSIG_REFRESH_DATABASE, MYSIG_BUSY_HOUSEKEEPING_ON,
                      MYSIG_BUSY_HOUSEKEEPING_OFF, MYSIG_LONG_OPERATION, MYSIG_CUSTOM04};
  for (int s : sigs) signal_register_signal(s);
}

// Writes 100 blocks of 100 random bytes, 10,000 in all. The 101 pauses of 20 ms alone take about 2
// s.
void utils_send_485trash(int32_t p_fd485) {
  log_debugfx("utils_send_485trash", "Sending Trash 485 commands to daughterboards.\n");
  char buf[100];
  for (int round = 0; round < 100; round++) {
    timebase_pause_ms(20);
    for (char& c : buf) c = char(random() & 0xFF);
    rs485_write(p_fd485, buf, int32_t(sizeof buf));
  }
  timebase_pause_ms(20);
}

// Sends the text packet five times in all and switches the two indicators between them. The pauses
// add up to 530 ms and block the caller. The address and domain name must already be filled in, so
// utils_init fetches the address and clock_startup loads the settings first.
void utils_splash(vm_t* p_vm) {
  globaldata_t* gd = p_vm->us->gd;
  char version[32];
  std::snprintf(version, sizeof version, "Clock v%s", CLOCK_VERSION);
  auto text_packet = [&] {
    command_out_header(p_vm, ADDRESS_BROADCAST);
    command_out_add_command(p_vm, COMMAND_BROADCASTS_ON);
    command_out_center_text_line(p_vm, 1, version);
    command_out_center_text_line(p_vm, 2, gd->IPStr);
    command_out_center_text_line(p_vm, 3, gd->domainname);
    command_out_center_text_line(p_vm, 4, const_cast<char*>(""));
    command_out_send_packet(p_vm);
    timebase_pause_ms(20);
  };
  // Puts both indicator commands into one packet, so they reach the boards together.
  auto two = [&](int p_a, int p_b, int p_ms) {
    command_out_header(p_vm, ADDRESS_BROADCAST);
    command_out_add_command(p_vm, p_a);
    command_out_add_command(p_vm, p_b);
    command_out_send_packet(p_vm);
    timebase_pause_ms(p_ms);
  };
  command_out_header(p_vm, ADDRESS_BROADCAST);
  command_out_add_command(p_vm, COMMAND_BROADCASTS_ON);
  command_out_send_packet(p_vm);
  timebase_pause_ms(20);
  text_packet();
  for (int i = 0; i < 4; i++) {
    text_packet();
    two(COMMAND_INDICATOR1_OFF, COMMAND_INDICATOR2_ON, 50);
    two(COMMAND_INDICATOR1_ON, COMMAND_INDICATOR2_OFF, 40);
  }
  two(COMMAND_INDICATOR1_ON, COMMAND_INDICATOR2_ON, 50);
}

// Looks at argv[1] only. A result of 1 means the option was a complete job, and utils_init then
// tears down and ends the program; 0 lets the normal start go on.
int utils_handle_args(int argc, char** argv, vm_t* p_vm, int p_dontdisplayhelp) {
  static const char* fn = "utils_handle_args";
  if (argc < 2 || !argv || !argv[1]) return 0;
  std::string a = argv[1];
  unitedstates_t* us = p_vm->us;
  globaldata_t* gd = us->gd;
  if (a == "--getstats") {
    // Only leaves a request in the tree; the program starts as usual.
    us->gs->GetStatsSoon = 1;
    return 0;
  }
  if (a == "--gettime") {
    // The settings are loaded here because this runs before clock_startup, which loads them on a
    // normal start.
    sqlbits_load_db_conf(p_vm);
    // The wait on the next line must stay: returning 1 makes utils_init release the tree, and a
    // busy time thread could still be using it.
    utils_set_time_via_internet(p_vm);
    while (us->gs->InternetTimeTheadBusy) timebase_pause_ms(20);
    runner_system("date");
    timebase_pause_ms(1000);
    return 1;
  }
  if (a == "--reboot") {
    utils_reboot_pic(p_vm, 0);
    return 1;
  }
  if (a == "--resetstats") {
    if (gd->db && !gd->altdb) {
      if (vindle_sql_single_statement(gd->db, const_cast<char*>(fn),
                                      const_cast<char*>("update _info set sreb = 0, scrc = 0, sres = 0, sdt_count = 0, "
                                                        "sdt_reb = 0, sdt_485 = 0, sdt_crc = 0, sdt_res = 0, sdt_r = "
                                                        "0, std = -1 where id = 1;")) != 0)
        log_errorfx(fn, "Error: Could not reset Stats in table _info;\n");
      if (vindle_sql_single_statement(gd->db, const_cast<char*>(fn),
                                      const_cast<char*>("update _daughterinfo set sd_reb = 0, sd_485 = 0, sd_crc = "
                                                        "0, sd_res = 0, sd_resto = 0, sr1_errs = 0, sr2_errs = 0, "
                                                        "sr3_errs = 0, sdt = -1;")) != 0)
        log_errorfx(fn, "Error: Could not reset Stats in table _daughterinfo;\n");
    }
    return 1;
  }
  if (a == "--trash") {
    utils_send_485trash(gd->fd485);
    return 1;
  }
  if (a == "--truncate") {
    sqlbits_load_db_conf(p_vm);
    utils_truncate_clockings(p_vm);
    utils_truncate_hours(p_vm);
    utils_truncate_leave(p_vm);
    return 1;
  }
  // Accepted here only so that it does not bring up the usage text; utils_fp_power_cycle is given
  // the same arguments before this function runs.
  if (a == "--nofpreset") return 0;
  // log_init is handed this flag. When it is set, an argument unknown here does not stop the
  // start.
  if (p_dontdisplayhelp) return 0;
  print_usage();
  return 1;
}

// Tears down in order of dependence: cameras, database and device handles first, the tree last,
// because the others are reached through it. A null pointer or an empty tree pointer is ignored.
// No worker thread may still be busy; kill_before_handover and clock_exit see to that first.
void utils_kill(unitedstates_t** p_us) {
  if (!p_us || !*p_us) return;
  globaldata_t* gd = (*p_us)->gd;
  for (vm_t* vm : (*p_us)->dvm) state_camera_close(vm);
  if (gd) {
    if (gd->db) vindle_db_kill(&gd->db);
    handshake_io_kill(&gd->fdh);
    if (gd->fd485 > 0) rs485_kill(&gd->fd485);
  }
  state_kill(p_us);
}

// Replaces the process with a script, so it returns only when p_what has neither bit 1 nor bit 2
// set, or when the script could not be started. With both bits set, 3, the shutdown branch is
// taken. Callers must finish their own tear-down beforehand.
void utils_reboot(int p_what) {
  static const char* fn = "utils_reboot";
  log_errorfx(fn, "utils_reboot p_what=%d \n", p_what);
  // A shutdown asked for wins over a restart raised beside it: the
  // restart would bring the terminal back up.
  const char* script = nullptr;
  bool restart = false;
  if (p_what & 2) {
    script = CLOCK_SHUTDOWN_SCRIPT;
  } else if (p_what & 1) {
    script = CLOCK_REBOOT_SCRIPT;
    restart = true;
  } else {
    return;
  }
  watchdog_send_signal(MYSIG_LONG_OPERATION);
  watchdog_send_signal(MYSIG_LONG_OPERATION);
  std::string path = root_path(script);
  if (restart)
    log_errorfx(fn, "rebooting...[%s]\n", script);
  else
    log_errorfx(fn, "shutdown...\n");
  // Replacing the process discards anything still buffered in memory, so the log is written out
  // first.
  log_flush();
  watchdog_kill();
  const char* argv[] = {path.c_str(), nullptr};
  // Reaching the line after this call already means failure, which is why the messages below are
  // logged without testing rc.
  int rc = runner_replace_process(argv);
  if (restart)
    log_errorfx(fn, "Reboot: Shouldn't get here \n");
  else
    log_errorfx(fn, "ShutDown: Shouldn't get here errno=%d,%d\n", rc, errno);
}

// The flag is set first because utils_reboot normally does not come back. If the script fails and
// the program goes on to clock_exit, the flag stops a second shutdown broadcast.
void utils_board_shutdown(unitedstates_t*) {
  gBoardShutdownSent = true;
  utils_reboot(2);
}

void clock_register_seams(void) {
  state_ins_register_all();
  state_generate_register_with_loader();
  services_register_seams();
}

// Returns 0 to go on, 1 when a command line option was the whole job and everything is already
// torn down, and -2 or -3 on failure. After a failure the tree may still exist, and the caller
// must release it.
int utils_init(unitedstates_t** p_us, int argc, char** argv) {
  static const char* fn = "utils_init";
  int dontdisplayhelp = 0;
  log_defaults();
  gLog_Verbose = 1;
  gLog_MemInfo = 1;
  gLog_Clocking = 1;
  // The log comes up before the other parts, so that their failures can be reported.
  log_init(argc, argv, &dontdisplayhelp, CLOCK_PRODUCT_NAME);
  log_verbosefx(fn, "%s version %s\n", CLOCK_PRODUCT_NAME, CLOCK_VERSION);
  log_kmsgfx(fn, "Starting %s %s", CLOCK_PRODUCT_NAME, CLOCK_VERSION);
  utils_register_signals();
  watchdog_init(argc, argv, 6000);
  clock_register_seams();

  state_init(p_us);
  unitedstates_t* us = *p_us;
  // Checked before the first access through the tree below.
  if (!state_tree_complete(us)) {
    log_errorfx(fn, "Error in function: utils_init() state tree incomplete\n");
    return -2;
  }
  globalstate_t* gs = us->gs;
  gs->WriteThreadBusy = 0;
  gs->SQLError = 0;
  for (int i = 1; i <= 5; i++) gs->ConfigureDaughter[i] = 0;
  gs->BusyHouseKeeping = 0;
  us->gd->ScheduleNextChore1Due = 0;
  us->gd->OldClockingDataExists = 0;
  us->gd->LastOldClockingDataExists = 0;
  // A negative value raises the priority and normally needs privileges; when refused, the program
  // runs on at its old priority.
  setpriority(PRIO_PROCESS, 0, -4);

  if (open_database(us) != 0) return -2;
  sqlbits_create_indexes(us->gd->db);
  command_init(us);
  command_in_set_shutdown_handler(utils_board_shutdown);
  if (handshake_io_init(&us->gd->fdh) != 0) {
    log_errorfx(fn, "Error in function: utils_init() Error in handshake io init\n");
    // The caller releases only the tree after a failure, so the database is closed here.
    if (us->gd->db) vindle_db_kill(&us->gd->db);
    return -2;
  }
  if (rs485_init(&us->gd->fd485, B57600, 1) != 0) {
    log_errorfx(fn, "Error in function utils_init() rs-485 Failed to Open\n");
    if (us->gd->db) vindle_db_kill(&us->gd->db);
    return -3;
  }
  // Needs the handle that handshake_io_init has just opened.
  utils_fp_power_cycle(us->gd->fdh, argc, argv);
  utils_get_ip(nullptr, us->gd->IPStr, 0);
  // Handled this late because --resetstats needs the database and --trash and --reboot need the
  // bus.
  if (utils_handle_args(argc, argv, us->evm, dontdisplayhelp) == 1) {
    utils_kill(p_us);
    return 1;
  }
  log_debugfx(fn, "utils_init complete \n");
  return 0;
}

// Sets the start-up watch to "first request already sent": clock_startup sends it, and
// addressing_step then counts 15 further ones. The memset also makes the default exit code 0.
void clock_loop_init(clock_loop_t* p_loop) {
  std::memset(p_loop, 0, sizeof *p_loop);
  p_loop->startup = 1;
  p_loop->timeoutwait = 1;
  p_loop->retry = 15;
  p_loop->dbcheck = int64_t(timebase_now());
}

// Order matters: the settings come first, because the language, the model and the default sequence
// are read from them. A database error does not stop the function; the steps guarded by SQLError
// are skipped, and the first pass then ends the loop.
void clock_startup(unitedstates_t* p_us, clock_loop_t* p_loop, int argc, char** argv) {
  static const char* fn = "main";
  vm_t* evm = p_us->evm;
  globalstate_t* gs = p_us->gs;
  globaldata_t* gd = p_us->gd;
  gZQcount = 0;
  vindle_set_verbose_logging(1);
  if (sqlbits_load_db_conf(evm) != 0 && !gs->SQLError)
    sqlbits_handle_error(evm, fn, -50, -50, "Unknown SQLError",
                         "Unknown SQL Error after calling sqlbits_load_db_conf()");
  // Emptying must come before loading, since it would wipe what words_load put there.
  words_init();
  words_load(gd->language, gd->DefaultModel);
  srand(unsigned(time(nullptr)));
  if (!gs->SQLError) sqlbits_write_skelvane_version(evm);
  utils_splash(evm);
  utils_manage_time_on_boot(evm);
  utils_check_identity(p_us);
  for (int a = 1; a <= 4; a++) {
    state_load_code(p_us->dvm[a], gd->DefaultSequence);
    p_us->dvm[a]->ip = -1;
    log_verbosefx(fn, "A. default sequence = %d \n", gd->DefaultSequence);
  }
  if (!gs->SQLError) {
    schedule_check_disk_space(evm);
    schedule_load(evm, 0);
    schedule_run_chore1(evm, 0);
    schedule_run_chore2(evm, 0);
  }
  // The first request to the boards, matching timeoutwait = 1 from clock_loop_init.
  state_manage_address_state(evm, 2, &p_loop->tv_busyexpiretime);
  read_timezone(evm);
  clocking_writer_start(p_us);
  quelt_init(argc, argv);
  sqlbits_set_auto_schedules(evm);
  // Rows added just now would otherwise wait for the next reload to be
  // scheduled at all.
  if (!gs->SQLError) schedule_load(evm, 0);
}

// One round of the loop: 0 asks for another, 1 sends clock_main to clock_exit, and 2 ends the
// program without it. While BusyListening is set, the machines, schedule, broadcasts and memory
// check stand back and only the bus is read.
int clock_main_pass(unitedstates_t* p_us, clock_loop_t* p_loop) {
  static const char* fn = "main";
  globalstate_t* gs = p_us->gs;
  vm_t* evm = p_us->evm;

  // 1. Signals and flags that end the loop.
  if (gSignalTermCount || gSignalIntCount) return 1;
  if (gs->SQLError) {
    log_errorfx(fn, "We have a SQL Error - will exit main()\n");
    log_clockingfx(fn, "We have a SQL Error - will exit main()\n");
    return 1;
  }
  // The flag stays set, because clock_exit reads it to choose between reboot, shutdown and a plain
  // end.
  if (gs->Reboot) {
    log_errorfx(fn, "(No Error) Reboot flag has been set to %d - will exit main()\n", int(gs->Reboot));
    return 1;
  }
  // 2. Requests of the worker threads.
  clocking_writer_poll(p_us);
  // Reads and clears in one atomic step, so a request raised by a worker in between is not lost.
  if (gs->NeedToDataAvailable.exchange(0) != 0) {
    log_debugfx(fn, "Need To send Data Available Signal\n");
    watchdog_send_signal(MYSIG_DATA_AVAILABLE);
  }
  if (gs->NeedToRefreshDB) {
    // Cleared before the work, so a request raised during the refresh is served on the next pass.
    gs->NeedToRefreshDB = 0;
    utils_refresh_database();
  }
  // 3. Housekeeping state and board addressing.
  state_manage_busy_state(p_us);
  if (addressing_step(p_us, p_loop) == 2) return 2;
  // 4. Machines and the bus.
  if (gs->DBInitialised) {
    // BusyListening is tested afresh before each step: once a step turns listening on, the
    // remaining ones are skipped and the same pass goes straight to reading.
    if (!gs->BusyListening) schedule_check_schedule_and_chores(p_us->svm);
    if (!gs->BusyListening)
      for (int a = 1; a <= 4; a++) state_run_code(p_us->dvm[a], 0);
    if (!gs->BusyListening) handshake_wait_for(p_us);
    if (!gs->BusyListening && any_request_latched())
      utils_handle_request_to_talk(evm, &p_loop->tv_busyexpiretime);
    if (gs->BusyListening) {
      int r = command_in_read(p_us);
      // A single complete read ends the start-up watch for good; addressing_step sees it on the
      // next pass.
      if (r == COMMAND_IN_DONE || r == COMMAND_IN_DONE_MORE) p_loop->readsuccess = 1;
      if (gZQcount <= 1)
        log_kmsgfx(fn, "ConfigureDaughter: [1] %d [2] %d [3] %d [4] %d [5] %d Result: %d\n",
                   int(gs->ConfigureDaughter[1]), int(gs->ConfigureDaughter[2]), int(gs->ConfigureDaughter[3]),
                   int(gs->ConfigureDaughter[4]), int(gs->ConfigureDaughter[5]), r);
    } else {
      command_in_read_trash(p_us);
    }
    if (p_loop->lastbusylistening && !gs->BusyListening)
      log_verbosefx(fn, "*** No longer Listening on 485... ***\n");
    // Stored before the time-out below can clear the flag. When listening expires in this pass,
    // the next one still sees the change and logs it.
    p_loop->lastbusylistening = gs->BusyListening;
    if (gs->BusyListening && utils_has_busylistening_time_expired(&p_loop->tv_busyexpiretime))
      gs->BusyListening = 0;
  } else {
    // Nothing else in this branch waits, so the pause keeps the loop from spinning until the
    // database is set up.
    timebase_pause_ms(20);
  }
  if (gZQcount <= 1)
    log_kmsgfx(fn, "DBInitialised: %d BusyListening %d ConfigureDaughter: [1] %d [2] %d [3] %d [4] %d [5] %d\n",
               int(gs->DBInitialised), int(gs->BusyListening), int(gs->ConfigureDaughter[1]),
               int(gs->ConfigureDaughter[2]), int(gs->ConfigureDaughter[3]), int(gs->ConfigureDaughter[4]),
               int(gs->ConfigureDaughter[5]));
  // 5. Board configuration and the idle display end the pass early; the
  // watchdog is kicked anyway, so a board whose settings never load cannot
  // starve it.
  if (!gs->BusyListening && state_manage_daughter_config(evm) == 1) {
    watchdog_poll();
    return 0;
  }
  if (!gs->BusyListening && utils_manage_general_broadcast(evm) == 1) {
    watchdog_poll();
    return 0;
  }
  // 6. Memory limit, refresh and the watchdog.
  if (!gs->BusyListening && gWatchDogSignalMaxMem) {
    log_errorfx(fn, "Warning. We have exceeded our memory usage!! Will exit shortly with an immediate restart.\n");
    p_loop->exitcode = CLOCK_EXIT_RESTART;
    return 1;
  }
  if (gSignalCustom00Count) utils_handle_mysig_refresh_database(evm);
  // Takes the time of the last check and hands back the value for the next pass; clock_loop_init
  // starts it at the current time.
  p_loop->dbcheck = sqlbits_dbrefresh(evm, p_loop->dbcheck);
  watchdog_poll();
  return 0;
}

// Ends the run after a pass returned 1. The pin, the error screen, the writer and the threads are
// dealt with while the tree and its handles still exist; only then is the tree released and, if
// asked for, a script started.
int clock_exit(unitedstates_t** p_us, clock_loop_t* p_loop) {
  static const char* fn = "main";
  unitedstates_t* us = *p_us;
  globalstate_t* gs = us->gs;
  // Drives the reader's power pin low; this needs the device handle that the tear-down closes
  // later.
  plosk_init_output(us->gd->fdh, GPIO_PIN_READER_POWER);
  plosk_clear_output(us->gd->fdh, GPIO_PIN_READER_POWER);
  log_debugfx(fn, "power cycle low \n");
  plosk_free(us->gd->fdh, GPIO_PIN_READER_POWER);
  if (gs->SQLError) {
    log_errorfx(fn,
                "Errors have occurred while reading or writing to the database. Will call utils_display_sql_errors() "
                "now. Press Ctrl-C to break exit application...\n");
    utils_display_sql_errors(us->evm);
    p_loop->exitcode = CLOCK_EXIT_RESTART;
  }
  if (gSignalTermCount) log_errorfx(fn, "SIGTERM received from kill. Cleaning up & closing down clock.\n");
  if (gSignalIntCount) log_errorfx(fn, "Ctrl-C pressed. Cleaning up & closing down clock.\n");
  // The writer ends after its attempt in progress; what it has not written
  // stays in the pending store for the next start.
  clocking_writer_stop(gs->Reboot ? 2000 : -1);
  // A reboot waits two seconds at most and leaves a thread that is still busy to
  // kill_before_handover. A plain end waits for the threads, because utils_kill releases what they
  // use.
  if (threads_busy(us)) {
    if (gs->Reboot) {
      log_errorfx(fn,
                  "We need to reboot but there are still Internet Time Threads busy. Will wait for only 2 seconds...\n");
      timebase_pause_ms(1000);
      timebase_pause_ms(1000);
    } else {
      utils_wait_for_all_threads_to_close(us->evm);
    }
  }
  // Copied because the tree that holds it may be gone by the time utils_reboot needs the value.
  int tempReboot = gs->Reboot;
  log_errorfx(fn, "tempReboot= %d \n", tempReboot);
  if (tempReboot == 0) {
    utils_kill(p_us);
    log_errorfx(fn, "Tavrik - Final Closing Down (Clean)...\n");
    return p_loop->exitcode;
  }
  log_errorfx(fn, "Okay we are Closing and doing action %d (Reboot = 1, ShutDown = 2)\n", tempReboot);
  // Must come before the tear-down, which closes the bus. It is skipped when a board's own request
  // has already had the shutdown sent.
  if ((tempReboot & 2) && !gBoardShutdownSent) pseudo_shutdown(us->evm);
  kill_before_handover(p_us);
  utils_reboot(tempReboot);
  // Reached only when utils_reboot returned, for instance because the script could not be started.
  return CLOCK_EXIT_OK;
}

// The environment is read before utils_init, since open_database already waits by the scaled time.
int clock_main(int argc, char** argv) {
  if (const char* s = getenv("ATTN_CLOCK_TIME_SCALE")) {
    double v = atof(s);
    clock_set_time_scale(v);
    // clock_set_time_scale checks the range itself; this test applies the same limits to the other
    // setters. Text that is not a number gives 0 and changes nothing. A factor of 0.1 turns the
    // dwell times into 500 and 600 ms and the error screen pause into 100 ms.
    if (v > 0.0 && v <= 1.0) {
      quelt_set_time_scale(v);
      clocking_writer_set_time_scale(v);
      state_set_addressing_dwell(clock_scaled_ms(5000), clock_scaled_ms(6000));
      utils_set_error_screen_pause_ms(clock_scaled_ms(1000));
    }
  }
  // The database busy budgets on their own, so a scaled test run can keep
  // them longer than its own readers hold the database.
  if (const char* s = getenv("ATTN_CLOCK_BUSY_TIME_SCALE")) clock_set_busy_scale(atof(s));
  // TIMEOUT and DELAY of the sequences on their own, so a test can walk a
  // dialogue's silences without changing the program's other waits.
  if (const char* s = getenv("ATTN_CLOCK_SEQUENCE_TIME_SCALE")) state_set_sequence_time_scale(atof(s));
  // The serial listening window on its own (milliseconds), for a scaled run
  // that keeps the product's window.
  if (const char* w = getenv("ATTN_CLOCK_SERIAL_WINDOW_MS")) state_set_addressing_dwell(0, atoi(w));
  unitedstates_t* us = nullptr;
  int rc = utils_init(&us, argc, argv);
  gZQcount = 0;
  // utils_init has already released the tree on this path.
  if (rc == 1) return CLOCK_EXIT_OK;
  if (rc < 0) {
    // utils_init closes the database on its own failing paths, so the tree is what gets released
    // here; it is null if state_init produced none.
    if (us) state_kill(&us);
    return CLOCK_EXIT_STARTUP;
  }
  clock_loop_t loop;
  clock_loop_init(&loop);
  clock_startup(us, &loop, argc, argv);
  for (;;) {
    int r = clock_main_pass(us, &loop);
    // loop lives on this stack, so its exit code can still be read after the tree is gone.
    if (r == 2) return loop.exitcode;  // handed over, or the script failed
    if (r) break;
  }
  return clock_exit(&us, &loop);
}
