// GPIO pins of the master board by number, through the sysfs GPIO files.
// Pins count 32 per bank, banks A, B, C, D in that order (pin 64 is C0).
// Every pin call takes a handle that is ignored (callers pass a descriptor
// or 0) and the pin number.  The library keeps no state.
//
// Paths: the sysfs directory of a pin is /sys/class/gpio/pio<name>, for
// example /sys/class/gpio/pioC0; every path is taken under the path root
// (platform/pathroot.h), so tests lay the files out in a temporary root.
#pragma once
#include <poll.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Export the pin, then make it an output / input.  Always 0: the results
// of the shell commands are not examined.
int32_t plosk_init_output(int32_t p_pid, int32_t p_mask);
int32_t plosk_init_input(int32_t p_pid, int32_t p_mask);
// Drive an output pin high / low.
void plosk_set_output(int32_t p_pid, int32_t p_mask);
void plosk_clear_output(int32_t p_pid, int32_t p_mask);
// Leading number of the pin's value file; 0 when it cannot be read.
int32_t plosk_get_input(int32_t p_pid, int32_t p_mask);
// 1 when the pin's direction file begins with "out", else 0.
int32_t plosk_check_output(int32_t p_pid, int32_t p_mask);
// Does nothing: the pin stays exported and keeps its level.  0.
int32_t plosk_free(int32_t p_pid, int32_t p_mask);
// Pin name ("C29" for 93) in a new malloc'd text the caller frees; null for
// a negative pin number.
char* plosk_pio_pin(int32_t p_mask);
// Whole file (path taken under the root) into a new malloc'd, NUL-terminated
// buffer.  *p_buffer must be null on entry (else it is set to null and -10
// returned); -11 when the file cannot be opened or is empty; -12 when out of
// memory; 0 with the size in *p_bufferlen.
int32_t plosk_file_to_string(const char* p_filename, char** p_buffer, int32_t* p_bufferlen);
int32_t plosk_fullmask(int32_t p_mask);
// The 32 bits of a value to standard output, most significant first, a
// blank after every eighth bit, then a line feed.
void plosk_bitprintf(int32_t p_value);
void plosk_togglealarms(int32_t p_fd, int32_t p_bitmask);
int32_t plosk_poll_init(int32_t p_fd, struct pollfd* p_fds, int32_t p_count, int32_t p_bitmask);

#ifdef __cplusplus
}
#endif
