// Own-number tool: the terminal's phone number from its settings goes into
// entry 1 of the SIM's own-number phone book.
#include <cctype>
#include <cstdio>
#include <string>

#include "libvindle.h"
#include "platform/gsm.h"
#include "platform/log.h"
#include "toolmain.h"
#include "vindle_cpp.h"

namespace {

// Reads modem settings and a phone number from a SQLite table, checks the number and writes it to
// the SIM with two AT commands: one selects the own-number book, the next writes entry 1. The
// setting that turns the tool off is tested before the number, and the number before the modem is
// opened, so a refused number causes no modem traffic. Once the modem is open the exit code is 0,
// whatever the two commands return.
constexpr const char* kName = "wendrik";
constexpr const char* kVersion = "3.01";
constexpr const char* kDatabase = "/var/local/data/varnclock.db";
constexpr int32_t kModemOff = 2;
// Equal to kModemOff by value but unrelated: that one is compared with the modem setting, this one
// is passed on when the modem is opened.
constexpr int32_t kModemPort = 2;
constexpr int32_t kModemBaud = 57600;
constexpr size_t kNumberMax = 29;
constexpr int kTries = 2;

enum Exit { EXIT_DONE = 0, EXIT_FAILED = -1 };

struct ModemSettings {
  int32_t modem = 0;
  int32_t modemtype = 0;
  std::string modemphone;  // at most kNumberMax characters
};

void usage() {
  std::printf(
      "%s %s\n"
      "Usage: %s [--log-dir DIR] [--log-stdout]\n"
      "Writes the terminal's own phone number (thisdev.modemphone in %s, its first\n"
      "%zu characters: digits with an optional leading '+') into entry 1 of the SIM's\n"
      "own-number phone book.  Does nothing when the modem setting (thisdev.modem) is 2.\n"
      "Exit codes: 0 done (also when the modem refuses the entry), -1 (255) the database\n"
      "or its modem settings cannot be read, the number is not a phone number, or the\n"
      "modem cannot be opened or does not answer.\n",
      kName, kVersion, kName, kDatabase, kNumberMax);
}

// Every row is read; the last one counts.
bool read_settings(sqlite3* p_db, ModemSettings* p_out) {
  vindle::Stmt s(p_db, kName, "select modem, modemtype, modemphone from thisdev;");
  int rows = 0;
  while (s.step()) {
    p_out->modem = s.int32(0);
    p_out->modemtype = s.int32(1);
    // Cut before number_is_valid sees it, so characters past the 29th neither count nor cause a
    // refusal.
    p_out->modemphone = std::string(s.text(2)).substr(0, kNumberMax);
    ++rows;
  }
  // step() returns false at an error as well as after the last row, so ok() has to be asked before
  // the row count means anything.
  if (!s.ok()) return false;
  if (rows == 0) {
    log_errorfx(__func__, "Missing db fields\n");
    return false;
  }
  return true;
}

// The number goes into an AT command line: a quote or a line end would end
// or add commands.
bool number_is_valid(const std::string& p_number) {
  // The '+' is accepted at index 0 alone: "+27" passes, "08+2" does not. An empty number passes
  // too and leads to an empty entry.
  for (size_t i = 0; i < p_number.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(p_number[i]);
    if (!std::isdigit(c) && !(i == 0 && c == '+')) return false;
  }
  return true;
}

int finish(sqlite3** p_db, int p_code) { return toolmain_finish(p_db, p_code, kName); }

}  // namespace

int main(int argc, char** argv) {
  if (!toolmain_start({kName, kVersion, usage, 1, 1, toolmain_banner::before_log}, argc, argv)) return EXIT_DONE;

  sqlite3* db = toolmain_open_database(__func__, kName, kDatabase);
  if (!db) return EXIT_FAILED;
  ModemSettings settings;
  if (!read_settings(db, &settings)) {
    log_errorfx(__func__, "Modem details failed.\n");
    return finish(&db, EXIT_FAILED);
  }
  if (settings.modem == kModemOff) return finish(&db, EXIT_DONE);
  if (!number_is_valid(settings.modemphone)) {
    log_errorfx(__func__, "%s: The phone number holds more than digits and a leading '+': not written\n",
                kName);
    return finish(&db, EXIT_FAILED);
  }

  log_kmsgfx(__func__, "GSM Write Phone Number begins\n");
  gsm_t* modem = toolmain_open_modem(__func__, kModemPort, settings.modemtype, kModemBaud);
  if (!modem) return finish(&db, EXIT_FAILED);
  int32_t rc = -1;
  // rc starts at -1, so at least one try is made; the first result of 0 or more ends the loop.
  for (int i = 0; i < kTries && rc < 0; ++i) rc = gsm_at_cmd(modem, "AT+CPBS=\"ON\"\r");
  log_kmsgfx(__func__, "%s", modem->buffer);
  if (rc < 0) {
    // Entry 1 of whichever book is still selected (the SIM's contacts) would
    // be overwritten.
    log_errorfx(__func__, "%s: The own-number phone book cannot be selected: number not written\n", kName);
  } else {
    // For 0821234567 this gives AT+CPBW=1,"0821234567",145 and a carriage return, which ends the
    // command. The number goes in without escaping, so it must have passed number_is_valid.
    std::string command = "AT+CPBW=1,\"" + settings.modemphone + "\",145\r";
    // The result is logged and otherwise unused, so a refused entry still ends with exit code 0.
    log_kmsgfx(__func__, "%d\n", gsm_at_cmd(modem, command.c_str()));
  }
  // Reached after a failed selection as well as after the write, so the opened modem is stopped
  // either way.
  gsm_stop(modem);
  return finish(&db, EXIT_DONE);
}
