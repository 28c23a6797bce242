// Schema alteration tool: runs the schema script, makes sure the two menu
// indexes are exactly as expected (rebuilding them over emptied menus when
// not), then runs the menu script.
#include <cstdio>
#include <cstring>
#include <string>

#include "libvindle.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "toolmain.h"

namespace {

constexpr const char* kName = "dremlo";
constexpr const char* kVersion = "3.02i";
constexpr const char* kDatabase = "/var/local/data/varnclock.db";
constexpr const char* kAlterScript = "/usr/local/bin/alter.sql";
constexpr const char* kMenuScript = "/usr/local/bin/altermenus.sql";
// Shared by the index rebuild steps and the menu script; the tries follow each other without a
// pause. Statements of the alter script get one try.
constexpr int kTries = 5;

// EXIT_DONE is also the result when toolmain_start returns false and nothing has been run.
enum Exit { EXIT_DONE = 0, EXIT_NO_DATABASE = 1, EXIT_NO_SCRIPT = 2 };

struct MenuIndex {
  const char* name;
  // Compared byte for byte with sqlite_master. SQLite stores the text with an upper-case "CREATE
  // UNIQUE INDEX", without "if not exists" and without the semicolon, so this differs from the
  // create text; change both together.
  const char* expected;
  const char* drop;
  // "is not 8" also matches rows whose catno is null, which "<> 8" would leave behind.
  const char* clear;
  const char* create;
};
const MenuIndex kIndexes[] = {
    {"menucat_catkey", "CREATE UNIQUE INDEX menucat_catkey on menucat(language,model,catno)",
     "drop index if exists menucat_catkey;", "delete from menucat where catno is not 8;",
     "create unique index if not exists menucat_catkey on menucat(language,model,catno);"},
    {"menuitem_catitemkey", "CREATE UNIQUE INDEX menuitem_catitemkey on menuitem(language,model,catno,itemno)",
     "drop index if exists menuitem_catitemkey;", "delete from menuitem where catno is not 8;",
     "create unique index if not exists menuitem_catitemkey on menuitem(language,model,catno,itemno);"},
};

void usage() {
  std::printf(
      "%s %s\n"
      "Usage: %s [--log-dir DIR] [--log-stdout]\n"
      "Brings %s up to date: runs %s, checks and if need be rebuilds the menu\n"
      "indexes (clearing the menus other than category 8), then runs %s.\n"
      "Exit codes: 0 done (failing statements do not change it), 1 the database cannot be\n"
      "opened, 2 a script file is missing.\n",
      kName, kVersion, kName, kDatabase, kAlterScript, kMenuScript);
}

bool starts_with(const std::string& p_line, const char* p_prefix) {
  // Case-sensitive and anchored at the first column, so an indented or upper-case statement does
  // not match. A line shorter than the prefix compares unequal.
  return p_line.compare(0, std::strlen(p_prefix), p_prefix) == 0;
}

// One whole line with its line end; false at the end of the file.
bool read_line(FILE* p_file, std::string* p_line) {
  p_line->clear();
  // An int, so that a 0xFF byte stays distinct from EOF.
  int c;
  while ((c = std::fgetc(p_file)) != EOF) {
    p_line->push_back(char(c));
    if (c == '\n') break;
  }
  // A blank line still holds its '\n' and so does not end the reading; a last line without a line
  // end is returned too.
  return !p_line->empty();
}

// The text goes in as data: a '%' in a script is an ordinary character.
int32_t run(sqlite3* p_db, const std::string& p_sql) {
  return vindle_sql_single_statement(p_db, kName, "%s", p_sql.c_str());
}

bool run_tries(sqlite3* p_db, const std::string& p_sql) {
  for (int i = 0; i < kTries; ++i)
    if (run(p_db, p_sql) == 0) return true;
  return false;
}

// A create-table line up to its last CR (a CR LF end goes, a bare LF stays).
std::string cut_at_cr(const std::string& p_line) {
  size_t cr = p_line.rfind('\r');
  return cr == std::string::npos ? p_line : p_line.substr(0, cr);
}

// Takes the script line by line: a line starting with one of the kSingle prefixes is a whole
// statement, a create table is gathered over several lines, and other lines are skipped. Results
// of the statements are ignored, so a failing one does not stop those after it.
void run_alter_script(sqlite3* p_db, FILE* p_file) {
  static const char* const kSingle[] = {"alter", "update", "insert", "delete", "create unique", "create index"};
  std::string line;
  while (read_line(p_file, &line)) {
    bool single = false;
    for (const char* p : kSingle) single = single || starts_with(line, p);
    if (single) {
      run(p_db, line);
    } else if (starts_with(line, "create table")) {
      std::string statement = cut_at_cr(line);
      bool closed = false;
      // The opening line is not tested for the close: ");" has to start a later line. With CR LF
      // ends the pieces join with nothing between, "a int,\r\n" and "b int\r\n" giving "a int,b
      // int".
      while (!closed && read_line(p_file, &line)) {
        statement += cut_at_cr(line);
        closed = starts_with(line, ");");
      }
      if (closed) {
        run(p_db, statement);
      } else {
        log_errorfx(__func__, "%s: create table without its closing line: not run\n", kName);
      }
    }
  }
}

// Right only when the index exists and every row is the expected text.
bool index_is_right(sqlite3* p_db, const MenuIndex& p_index) {
  char* sql = sqlite3_mprintf("select sql from sqlite_master where name = ?1;");
  vindle_object* q = nullptr;
  if (vindle_sql_init(&q, p_db, &sql, kName) != 0) return false;
  // SQLITE_STATIC makes SQLite keep the pointer, which is fine for a string literal that outlives
  // the statement.
  sqlite3_bind_text(q->sqlstatement, 1, p_index.name, -1, SQLITE_STATIC);
  int rows = 0;
  bool right = true;
  while (!q->stop) {
    vindle_sql(q);
    if (q->result == SQLITE_ROW) {
      rows++;
      if (std::strcmp(vindle_column_text(q->sqlstatement, 0), p_index.expected) != 0) right = false;
    }
  }
  if (q->result != SQLITE_DONE) right = false;
  vindle_sql_kill(&q);
  // A missing index gives no rows and leaves right true, so the row count has to be checked as
  // well.
  int32_t nu = right && rows > 0;
  log_verbosefx(__func__, "nu? %d\n", nu);
  return nu;
}

void rebuild_index(sqlite3* p_db, const MenuIndex& p_index) {
  log_errorfx(__func__, "%s: index %s is not as expected: menus cleared and index rebuilt\n", kName, p_index.name);
  // The order matters: "if not exists" would keep a wrong index that was not dropped, and
  // duplicate keys left in the table would make the unique create fail. A failed step is logged
  // and the next still runs.
  for (const char* step : {p_index.drop, p_index.clear, p_index.create})
    if (!run_tries(p_db, step)) log_errorfx(__func__, "Error: %s\n", step);
}

void run_menu_script(sqlite3* p_db, FILE* p_file) {
  std::string line;
  while (read_line(p_file, &line)) {
    if (!starts_with(line, "insert") && !starts_with(line, "delete") && !starts_with(line, "update")) continue;
    // Trimmed for the log only; the statement runs with its line end.
    std::string shown = line.substr(0, line.find_last_not_of("\r\n") + 1);
    for (int i = 0; i < kTries; ++i) {
      if (run(p_db, line) == 0) break;
      log_errorfx(__func__, "Error: %s\n", shown.c_str());
    }
  }
}

FILE* open_script(const char* p_abs) {
  std::string path = root_path(p_abs);
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) log_errorfx(__func__, "%s: Unable to open script: %s.\n", kName, path.c_str());
  return f;
}

int finish(sqlite3** p_db, int p_code) { return toolmain_finish(p_db, p_code, kName, "src db"); }

}  // namespace

// Once the database is open, each way out goes through finish, which hands over the handle and the
// exit code. A missing menu script is found only after the alter script has run, so those changes
// stay.
int main(int argc, char** argv) {
  if (!toolmain_start({kName, kVersion, usage, 0, 0, toolmain_banner::after_log}, argc, argv)) return EXIT_DONE;

  sqlite3* db = toolmain_open_database(__func__, kName, kDatabase);
  if (!db) return EXIT_NO_DATABASE;
  FILE* alter = open_script(kAlterScript);
  if (!alter) return finish(&db, EXIT_NO_SCRIPT);
  run_alter_script(db, alter);
  std::fclose(alter);

  // Checked before the index step: clearing the menus without a script to
  // fill them again would leave the terminal without menus.
  FILE* menus = open_script(kMenuScript);
  if (!menus) return finish(&db, EXIT_NO_SCRIPT);
  for (const auto& index : kIndexes)
    if (!index_is_right(db, index)) rebuild_index(db, index);
  run_menu_script(db, menus);
  std::fclose(menus);
  return finish(&db, EXIT_DONE);
}
