// PC-link protocol texts shared by the network service, the terminal's peer
// query and the tests.
//
// Connection: the service greets with PCLINK_GREETING_TAG, its serial
// number as 8 lower-case hex digits and CR LF (13 bytes); the peer answers
// with the 5-byte answer (3 characters and CR LF); then each command ends at
// the first ';' that closes a whole SQL statement as SQLite's own
// sqlite3_complete() sees it (not inside quotes, backquotes, [...],
// comments or a trigger body; a dot command at its first ';' outside
// quotes), and replies are XML documents of CR LF lines.
//
// The answer is a credential that every terminal and the PC software
// share.  Its 3 characters come from the environment variable
// ATTN_PCLINK_ANSWER (exactly 3 printable, non-blank ASCII characters;
// anything else is ignored) and default to the value the PC software uses.
// Read it only through pclink_answer() / pclink_answer_matches(); never
// write it to a log.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PCLINK_DEFAULT_PORT 5123
#define PCLINK_ANSWER_ENV "ATTN_PCLINK_ANSWER"

#define PCLINK_GREETING_TAG "ATC"
#define PCLINK_GREETING_TAG_LEN 3
#define PCLINK_GREETING_LEN 13  // tag, "%08x" serial, CR LF
#define PCLINK_ANSWER_LEN 5     // 3 characters, CR LF

#define PCLINK_CRLF "\r\n"
#define PCLINK_WHOAMI ".w;"

// Reply framing.
#define PCLINK_XML_DECL "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>"
#define PCLINK_RESULT_CODE_OPEN "<result code=\""
#define PCLINK_RESULT_OK_HEAD "<result code=\"0\""  // what a good reply's result line begins with
#define PCLINK_RESULT_END "</result>"
#define PCLINK_SERIAL_OPEN "<serial>"
#define PCLINK_SERIAL_CLOSE "</serial>"
#define PCLINK_DATA_NOTICE_OPEN "<da>"
#define PCLINK_DATA_NOTICE_CLOSE "</da>"

// Fixed replies.
#define PCLINK_RESULT_OUT_OF_MEMORY \
  PCLINK_XML_DECL "\r\n<result code=\"7\" message=\"Out of Memory\">\r\n</result>\r\n"
#define PCLINK_RESULT_NO_COMMAND \
  PCLINK_XML_DECL "\r\n<result code=\"-2\" message=\"No Command\">\r\n</result>\r\n"
#define PCLINK_RESULT_PACKET_TOO_SMALL                                                   \
  PCLINK_XML_DECL "\r\n<result code=\"-1\" message=\"Packet too small\">\r\n<table>\r\n" \
                  "</table>\r\n<timing>0.00</timing>\r\n<rows>0</rows>\r\n</result>\r\n"
#define PCLINK_RESULT_INVALID_TIME                                                   \
  PCLINK_XML_DECL "\r\n<result code=\"-1\" message=\"Invalid Time\">\r\n<table>\r\n" \
                  "</table>\r\n<timing>0.00</timing>\r\n<rows>0</rows>\r\n</result>\r\n"
#define PCLINK_RESULT_NO_TIME \
  PCLINK_XML_DECL "\r\n<result code=\"-3\" message=\"Could not get time\">\r\n</result>\r\n"
#define PCLINK_RESULT_REBOOTING \
  PCLINK_XML_DECL "\r\n<result code=\"0\" message=\"Rebooting\">\r\n<nop />\r\n</result>\r\n"
// With the code (0 or 1) as a printf argument.
#define PCLINK_RESULT_DONE_FMT \
  PCLINK_XML_DECL "\r\n<result code=\"%d\" message=\"Done\">\r\n<nop />\r\n</result>\r\n"

#ifdef __cplusplus
extern "C" {
#endif

// The configured answer, 5 bytes and a NUL, into p_out.
static inline void pclink_answer(char p_out[PCLINK_ANSWER_LEN + 1]) {
  static const char kDefault[] = "PCK";
  const char* v = getenv(PCLINK_ANSWER_ENV);
  int ok = v && strlen(v) == 3;
  for (int i = 0; ok && i < 3; i++) ok = v[i] > 0x20 && v[i] < 0x7f;
  memcpy(p_out, ok ? v : kDefault, 3);
  memcpy(p_out + 3, "\r\n", 3);
}

// 1 when the first 5 of the p_len received bytes are the answer, 0 when
// they are not, -1 when fewer than 5 bytes have arrived.
static inline int pclink_answer_matches(const char* p_data, size_t p_len) {
  if (p_len < PCLINK_ANSWER_LEN) return -1;
  char want[PCLINK_ANSWER_LEN + 1];
  pclink_answer(want);
  unsigned diff = 0;
  for (int i = 0; i < PCLINK_ANSWER_LEN; i++) diff |= (unsigned char)(p_data[i] ^ want[i]);
  memset(want, 0, sizeof(want));
  return diff == 0;
}

// 1 when the received bytes begin with the greeting tag, 0 when they cannot,
// -1 when too few bytes have arrived to tell.
static inline int pclink_greeting_tag_matches(const char* p_data, size_t p_len) {
  size_t n = p_len < PCLINK_GREETING_TAG_LEN ? p_len : PCLINK_GREETING_TAG_LEN;
  if (memcmp(p_data, PCLINK_GREETING_TAG, n) != 0) return 0;
  return n == PCLINK_GREETING_TAG_LEN ? 1 : -1;
}

// The 13-byte greeting of a service with this serial number, NUL-terminated.
static inline void pclink_format_greeting(char p_out[PCLINK_GREETING_LEN + 1], uint32_t p_serial) {
  snprintf(p_out, PCLINK_GREETING_LEN + 1, "%s%08x\r\n", PCLINK_GREETING_TAG, (unsigned)p_serial);
}

#ifdef __cplusplus
}
#endif
