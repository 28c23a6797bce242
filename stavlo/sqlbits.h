// The service's database work: settings load, version row, information
// clockings, and the SQL pass-through that streams results as XML.
#pragma once
#include <sqlite3.h>
#include <stdint.h>

#include "libbrasko.h"

#ifdef __cplusplus
extern "C" {
#endif

// 0 settings taken (row or defaults), 1 the query failed to start.
int sqlbits_load_thisdev(sqlite3* p_db);
// 0 written, 1 failed.
int sqlbits_write_stavlo_version(sqlite3* p_db);
// 0 ran to completion, 1 failed to start, -1 failed later.
int sqlbits_turn_off_setip(sqlite3* p_db);
// One information row in clocking: 0, or 1.
int sqlbits_add_info_clocking(sqlite3* p_db, int32_t p_type, const char* p_en, int32_t p_card,
                              int32_t p_dt1, const char* p_dt2);

// Refuses statements that would reach files of the peer's choosing
// (ATTACH, DETACH, VACUUM INTO) on this handle.
void sqlbits_guard_database(sqlite3* p_db);
// Runs the command at the head of the connection's buffer and streams the
// reply to it.  A failed send ends the statement and closes the connection.
void sqlbits_exec_pc_sql(brasko_connection_type* p_con, sqlite3* p_db);
// Header and footer of a reply document: 0 sent, -1 failed.  The header
// waits with the rows; the footer sends everything that waits.
int sqlbits_send_xml_header(brasko_connection_type* p_con, int p_code, const char* p_message);
int sqlbits_send_xml_footer(brasko_connection_type* p_con, int p_rowcount);

// Set when the row buffer could not grow: the service ends with exit 10.
extern int gSQLBitsOutOfMemory;

#ifdef __cplusplus
}
#include <string>
// The text with & < > " as XML entities.
std::string sqlbits_xml_escape(const char* p_text, size_t p_len);
#endif
