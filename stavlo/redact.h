// One redactor for every place a PC command reaches a log or the console:
// a statement that names a secret column (wlanpsk, or any word holding
// "pass") has every literal replaced by '?'.
#pragma once
#include <string>
#include <string_view>

// 1 when the statement names a secret (case-insensitive).
bool redact_needed(std::string_view p_sql);
// The statement with every string and number literal as '?' when it names a
// secret; else the statement unchanged.
std::string redact_statement(std::string_view p_sql);
// SQLite's message about p_sql with the statement's literals removed, when
// the statement names a secret; else the message unchanged.
std::string redact_message(std::string_view p_sql, std::string_view p_message);
