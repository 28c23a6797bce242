// SQL instructions: the sequence's statement runs as it stands on the one
// database connection.
#include <sqlite3.h>
#include <string.h>

#include <string>

#include "libvindle.h"
#include "opcodes.h"
#include "sqlbits_retention.h"
#include "state_ins.h"
#include "state_interp.h"
#include "state_regs.h"

namespace {

// Runs SQL text, taken from the instruction itself or from a character register, and steps it to
// the end. Each handler moves ip past the instruction before it asks usable_db for the connection;
// the answer is null while altdb is nonzero, and the sequence then goes on without running the
// statement. A vindle_object carries the statement through the step loop, which ends when its stop
// field is set, and sqlr counts the rows that state_ins_sql_str has read.
sqlite3* usable_db(vm_t* p_vm) {
  globaldata_t* gd = p_vm->us ? p_vm->us->gd : nullptr;
  if (gd == nullptr || gd->db == nullptr || gd->altdb != 0) return nullptr;
  return gd->db;
}

void report_step(vm_t* p_vm, vindle_object* p_o) {
  sqlbits_handle_error(p_vm, p_o->functionname, STATE_DBERR_SEQUENCE_SQL, p_o->result, "SQL Error",
                       "SQL Data Error in SQL Sequence");
}

}  // namespace

// The opcode byte is followed by a four-byte length and the text, so a length of 20 makes an
// instruction of 25 bytes.
extern "C" int32_t state_ins_sql(vm_t* p_vm) {
  int32_t n = opcode_read_s32(p_vm->code + p_vm->ip + 1);
  std::string text(reinterpret_cast<const char*>(p_vm->code + p_vm->ip + 5), (size_t)n);
  // Text after the first NUL is cut off, but ip still moves by the full stored length.
  text.resize(strnlen(text.c_str(), text.size()));
  p_vm->ip += n + 5;
  STATE_VLOG("[%d] Run: SQL(%s) vm[%d]\n", (int)p_vm->ip, text.c_str(), (int)p_vm->addr);
  sqlite3* db = usable_db(p_vm);
  if (db == nullptr) return 0;
  p_vm->reg->sqlr = 0;
  utils_long_sql(5);
  char* sql = sqlite3_mprintf("%s", text.c_str());
  vindle_object* o = nullptr;
  if (vindle_sql_init_with_exec(&o, db, &sql, "state_ins_sql", 1, -1) != 0 || o == nullptr) {
    sqlbits_handle_error(p_vm, "state_ins_sql", STATE_DBERR_PREPARE, SQLITE_NOMEM, "Out of Memory",
                         "Out of Memory in SQL Sequence.");
    vindle_sql_kill(&o);
    return 0;
  }
  while (o->stop == 0) {
    vindle_sql(o);
    if (o->result != SQLITE_DONE) report_step(p_vm, o);
  }
  vindle_sql_kill(&o);
  return 0;
}

extern "C" int32_t state_ins_sql_str(vm_t* p_vm) {
  int32_t d = (int8_t)p_vm->code[p_vm->ip + 1];
  int32_t s = (int8_t)p_vm->code[p_vm->ip + 2];
  char* stmt = state_ins_get_creg(p_vm, s, nullptr);
  if (stmt == nullptr) {
    STATE_VLOG("[%d] Run: SQLSTR() vm[%d]\n", (int)p_vm->ip, (int)p_vm->addr);
    log_errorfx(__func__, "[%d] Unknown Register Running SQLSTR()  vm[%d]\n", (int)p_vm->ip, (int)p_vm->addr);
    p_vm->ip += 3;
    state_ins_seterr(p_vm, STATE_ERROR_INVALID_VALUE);
    return 0;
  }
  // The copy is taken before the destination is cleared, as both operands may name the same
  // register.
  char* sql = sqlite3_mprintf("%s", stmt);
  STATE_VLOG("[%d] Run: SQLSTR(%s,%d) vm[%d]\n", (int)p_vm->ip, stmt, (int)d, (int)p_vm->addr);
  p_vm->ip += 3;
  state_ins_seterr(p_vm, STATE_ERROR_NONE);
  sqlite3* db = usable_db(p_vm);
  if (db == nullptr) {
    // vindle_sql_init has not been given the copy yet, so it is freed here.
    sqlite3_free(sql);
    return 0;
  }
  bool list = false;
  int32_t cap = 0;
  char* text_dst = nullptr;
  int32_t* int_dst = nullptr;
  // The first kind that fits d wins. Clearing it now means a query without rows leaves an empty
  // list, an empty text or 0.
  if (d == STATE_REG_LIST) {
    free_list(p_vm);
    list = true;
  } else if ((text_dst = state_ins_get_creg(p_vm, d, &cap)) != nullptr) {
    text_dst[0] = '\0';
  } else if ((int_dst = state_ins_get_ireg(p_vm, d)) != nullptr) {
    *int_dst = 0;
  } else {
    // The statement still runs and sqlr still counts its rows; their values are dropped.
    log_errorfx(__func__, "Unknown destination Register(%d) passed to SQLSTR \n", (int)d);
  }
  p_vm->reg->sqlr = 0;
  vindle_object* o = nullptr;
  if (vindle_sql_init(&o, db, &sql, "state_ins_sql_str") != 0 || o == nullptr) {
    vindle_sql_kill(&o);
    state_ins_seterr(p_vm, STATE_ERROR_QUERY_FAILED);
    return 0;
  }
  while (o->stop == 0) {
    vindle_sql(o);
    if (o->result == SQLITE_ROW) {
      // A register keeps the last row and a list gathers each one: three rows leave the third
      // value, or three entries, and sqlr at 3.
      if (text_dst != nullptr) {
        state_creg_set(p_vm, d, vindle_column_text(o->sqlstatement, 0));
        STATE_VLOG("  Result of Sql is [%s] stored in string register \n", text_dst);
      } else if (int_dst != nullptr) {
        *int_dst = vindle_column_int32(o->sqlstatement, 0);
        STATE_VLOG("  Result of Sql is [%d] stored in integer register \n", (int)*int_dst);
      } else if (list) {
        const char* t = vindle_column_text(o->sqlstatement, 0);
        add_list(p_vm, t);
        STATE_VLOG("  Result of Sql is [%s] stored in list register \n", t);
      }
      p_vm->reg->sqlr += 1;
    } else if (o->result != SQLITE_DONE) {
      report_step(p_vm, o);
    }
  }
  vindle_sql_kill(&o);
  return 0;
}
