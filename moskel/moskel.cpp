// SIM identity tool: the SIM card's identification number, as the modem
// reports it, and the terminal's serial number go to the kernel log.
#include <cctype>
#include <climits>
#include <cstdio>
#include <string>

#include "libvindle.h"
#include "platform/gsm.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "toolmain.h"
#include "vindle_cpp.h"

namespace {

constexpr const char* kName = "moskel";
constexpr const char* kVersion = "3.02i";
constexpr const char* kDatabase = "/var/local/data/varnclock.db";
constexpr const char* kSerialFile = "/var/local/data/SerialNumber.txt";
constexpr int32_t kModemOff = 2;
constexpr int32_t kModemPort = 2;
constexpr int32_t kModemBaud = 57600;
constexpr int kTries = 2;

enum Exit { EXIT_DONE = 0, EXIT_FAILED = -1 };

struct ModemSettings {
  int32_t modem = 0;
  int32_t modemtype = 0;
  int32_t modemcomport = 0;  // read with the others; the modem layer picks the port
};

void usage() {
  std::printf(
      "%s %s\n"
      "Usage: %s [--log-dir DIR] [--log-stdout]\n"
      "Asks the GSM modem for the SIM card's identification number and writes the reply\n"
      "and the terminal's serial number (%s) to the kernel log.\n"
      "Does nothing when the modem setting (thisdev.modem in %s) is 2.\n"
      "Exit codes: 0 done (also when the modem gives no identification), -1 (255) the\n"
      "database or its modem settings cannot be read, or the modem cannot be opened or\n"
      "does not answer.\n",
      kName, kVersion, kName, kSerialFile, kDatabase);
}

// Every row is read; the last one counts.
bool read_settings(sqlite3* p_db, ModemSettings* p_out) {
  vindle::Stmt s(p_db, kName, "select modem, modemtype, modemcomport from thisdev;");
  int rows = 0;
  while (s.step()) {
    p_out->modem = s.int32(0);
    p_out->modemtype = s.int32(1);
    p_out->modemcomport = s.int32(2);
    ++rows;
  }
  if (!s.ok()) return false;
  if (rows == 0) {
    log_errorfx(__func__, "Missing db fields\n");
    return false;
  }
  return true;
}

// The number formed by the leading digits of the first line: 0 when it
// begins with no digit, -1 when the file is missing or empty.
int32_t read_serial_number() {
  std::string path = root_path(kSerialFile);
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  int c = std::fgetc(f);
  if (c == EOF) {
    std::fclose(f);
    return -1;
  }
  int64_t n = 0;
  for (; c != EOF && std::isdigit(c); c = std::fgetc(f))
    if ((n = n * 10 + (c - '0')) > INT32_MAX) n = INT32_MAX;  // a runaway line stays printable
  std::fclose(f);
  return int32_t(n);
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

  log_kmsgfx(__func__, "GSM Read SIM Identity begins\n");
  gsm_t* modem = toolmain_open_modem(__func__, kModemPort, settings.modemtype, kModemBaud);
  if (!modem) return finish(&db, EXIT_FAILED);
  int32_t rc = -1;
  for (int i = 0; i < kTries && rc < 0; ++i) rc = gsm_at_cmd(modem, "AT^SCID\r");
  log_verbosefx(__func__, "AT^SCID: %d\n", rc);
  log_kmsgfx(__func__, "%s", modem->buffer);
  log_kmsgfx(__func__, "%d\n", read_serial_number());
  gsm_stop(modem);
  return finish(&db, EXIT_DONE);
}
