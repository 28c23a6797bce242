// The language word table: numbered texts 1 to 499 loaded from
// /usr/local/bin/LANGUAGE[-job].lang.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WORDS_COUNT 500
#define WORDS_FALLBACK 2

// Empties the table (start-up, before the first load); texts handed out
// before are released.
int32_t words_init(void);
// Loads the word file of the language and model (6 and 7 use the "-job"
// file); falls back to english.lang.  Always 0.
int32_t words_load(const char* p_language, int32_t p_model);
// Text of word p_number; word 2 when it has none; "" when neither has one.
// Owned by the table, valid until the next load.
const char* get_word(int32_t p_number);
// Word number of the text of error code p_code: 300 + code for 0 to 199,
// word 337 for -1 (a reader unit's time-out), word 2 for any other code.
int32_t words_error_number(int32_t p_code);
// 1 when the language name may become part of the word file's path:
// letters, digits, '-' and '_' only, not empty.
int32_t words_language_valid(const char* p_language);

#ifdef __cplusplus
}
#endif
