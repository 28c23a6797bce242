// Routines shared by the family drivers: receive-state clearing, the
// bounded drain, reset and enrolment start, and the library's clock.
#pragma once
#include <stdint.h>

#include "libquelt.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t funcs_clear_read_buffer(fp_reader* p_reader);
void funcs_clear_read_state(fp_reader* p_reader);
void funcs_reset(fp_reader* p_reader);
void funcs_enroll(fp_reader* p_reader, int32_t p_card);

#ifdef __cplusplus
}

// Library clock and timing (every product duration passes through
// funcs_scaled so the one time-scale setting shortens them all).
int64_t funcs_now_ms();
int64_t funcs_scaled_us(int64_t p_us);
int64_t funcs_scaled_ms(int64_t p_ms);
void funcs_sleep_ms(int64_t p_product_ms);
void funcs_sleep_us(int64_t p_product_us);
// Sets timerstart to now.
void funcs_mark_time(fp_reader* p_reader);
// True while no more than p_product_ms have passed since timerstart.
bool funcs_within_gap(const fp_reader* p_reader, int64_t p_product_ms);
// Deadline p_product_s seconds from now into deadline_ms and buffertimeout.
void funcs_set_deadline(fp_reader* p_reader, int64_t p_product_s);
#endif
