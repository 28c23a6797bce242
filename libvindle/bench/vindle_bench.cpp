// libvindle against the same work done with plain sqlite3 calls, on the
// same file with the same PRAGMAs.  Synchronous writes are off on both
// connections so that the figures show the library's cost, not the disk's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "libvindle.h"

namespace {

// Measures inserts and a 1000-row select through libvindle and through plain sqlite3 calls. One
// temporary database serves every benchmark: it is filled on first use and removed when the
// program ends. Each benchmark opens its own connection outside the timed loop, and each pair
// shares its SQL text, so the two figures differ by the library's work. The plain versions format,
// prepare, step and finalize in every iteration to match what the library is asked to do.
struct File {
  std::string dir, path;
  File() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/vindle-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/clock.db";
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "create table emp (id INTEGER PRIMARY KEY, en TEXT UNIQUE, enint INTEGER "
                 "DEFAULT 0, dn TEXT DEFAULT '', carea INTEGER DEFAULT 0, cstat INTEGER "
                 "DEFAULT 0, deleted INTEGER DEFAULT 0);"
                 "create table clocking (id INTEGER PRIMARY KEY, en TEXT DEFAULT '', t INTEGER "
                 "DEFAULT 0, ty INTEGER DEFAULT 0, scn TEXT DEFAULT '');",
                 nullptr, nullptr, nullptr);
    // One transaction around the 1000 inserts avoids a commit for each row.
    sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
    for (int i = 1; i <= 1000; i++) {
      char* s = sqlite3_mprintf(
          "insert into emp (en, enint, dn, carea, cstat) values ('%d', %d, 'Employee %d', %d, %d);",
          i, i, i, i % 7, i % 2);
      sqlite3_exec(db, s, nullptr, nullptr, nullptr);
      sqlite3_free(s);
    }
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ~File() {
    // rmdir removes only an empty directory, so the database and a leftover journal have to go
    // first.
    unlink(path.c_str());
    unlink((path + "-journal").c_str());
    rmdir(dir.c_str());
  }
};

File& file() {
  // Built at the first call, so the database exists before a connection is opened, and destroyed
  // at normal program exit.
  static File f;
  return f;
}

sqlite3* open_vindle() {
  sqlite3* db = nullptr;
  vindle_db_init(&db, file().path.c_str());
  sqlite3_exec(db, "PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
  return db;
}

sqlite3* open_raw() {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file().path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(db, "PRAGMA cache_size=100; PRAGMA temp_store = MEMORY; PRAGMA synchronous=OFF;",
               nullptr, nullptr, nullptr);
  return db;
}

// %q doubles quotes within the values; the quotes around them belong to the text here.
const char kInsert[] = "insert into clocking (en, t, ty, scn) values ('%q', %d, 0, '%q');";
const char kSelect[] = "select enint, dn, carea, cstat from emp where deleted = 0;";

void BM_InsertVindle(benchmark::State& state) {
  sqlite3* db = open_vindle();
  int i = 0;
  for (auto _ : state) {
    // No transaction is open, so each iteration commits by itself. The rows stay, and the table
    // grows over the run.
    int rc = vindle_sql_single_statement(db, "bench", kInsert, "1234", ++i, "00001234");
    if (rc != 0) state.SkipWithError("insert failed");
  }
  vindle_db_kill(&db);
}

void BM_InsertRaw(benchmark::State& state) {
  sqlite3* db = open_raw();
  int i = 0;
  for (auto _ : state) {
    char* sql = sqlite3_mprintf(kInsert, "1234", ++i, "00001234");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    // The prepared statement keeps its own copy of the text.
    sqlite3_free(sql);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    sqlite3_finalize(st);
    // rc still holds the last step's answer; anything but SQLITE_DONE means that the insert did
    // not finish.
    if (rc != SQLITE_DONE) state.SkipWithError("insert failed");
  }
  sqlite3_close(db);
}

void BM_Select1000Vindle(benchmark::State& state) {
  sqlite3* db = open_vindle();
  for (auto _ : state) {
    vindle_object* o = nullptr;
    // The library takes over the text and frees it, so it needs a fresh copy from SQLite's
    // allocator in each iteration, not the constant itself.
    char* sql = sqlite3_mprintf("%s", kSelect);
    vindle_sql_init(&o, db, &sql, "bench");
    long long sum = 0;
    while (o->stop == 0) {
      vindle_sql(o);
      // The last step delivers no row but sets stop, so continue leads out of the loop without
      // reading columns.
      if (o->result != SQLITE_ROW) continue;
      int32_t enint = 0, carea = 0, cstat = 0;
      const char* dn = nullptr;
      // The slots must follow the declared column types: INTEGER fills an int32_t and TEXT a
      // pointer, in the order of the select.
      vindle_get_row_fields(o->sqlstatement, 4, &enint, &dn, &carea, &cstat);
      // Using every field keeps the reads from being dropped. Row 1 adds 1 + 1 + 1 + 69, the code
      // of 'E', which is 72.
      sum += enint + carea + cstat + (dn ? dn[0] : 0);
    }
    // rowcount lives in the object, so it is checked before vindle_sql_kill.
    if (o->rowcount != 1000) state.SkipWithError("rows missing");
    vindle_sql_kill(&o);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  vindle_db_kill(&db);
}

void BM_Select1000Raw(benchmark::State& state) {
  sqlite3* db = open_raw();
  for (auto _ : state) {
    char* sql = sqlite3_mprintf("%s", kSelect);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    sqlite3_free(sql);
    long long sum = 0;
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      int32_t enint = sqlite3_column_int(st, 0);
      const unsigned char* dn = sqlite3_column_text(st, 1);
      int32_t carea = sqlite3_column_int(st, 2);
      int32_t cstat = sqlite3_column_int(st, 3);
      // The text belongs to SQLite and is valid until the next step, so it is used within this
      // pass.
      sum += enint + carea + cstat + (dn ? dn[0] : 0);
      rows++;
    }
    sqlite3_finalize(st);
    if (rows != 1000) state.SkipWithError("rows missing");
    benchmark::DoNotOptimize(sum);
  }
  // Counting 1000 items per iteration makes the report show rows per second.
  state.SetItemsProcessed(state.iterations() * 1000);
  sqlite3_close(db);
}

BENCHMARK(BM_InsertVindle);
BENCHMARK(BM_InsertRaw);
BENCHMARK(BM_Select1000Vindle);
BENCHMARK(BM_Select1000Raw);

}  // namespace

// Stands outside the unnamed namespace because it defines main, which must be global.
BENCHMARK_MAIN();
