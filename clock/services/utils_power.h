// Reader-unit power and board reboot, the bus-side actions that start-up,
// the card wait and template storage share, and the factor that shortens
// the program's long waits in tests.
#pragma once
#include <stdint.h>

#include "state.h"
#include "timescale.h"

#define GPIO_PIN_READER_POWER 93


// Cycles the reader units' power line, unless the command line has
// --nofpreset.
void utils_fp_power_cycle(int32_t p_fdh, int argc, char** argv);
// REBOOT to the board at p_address (or every board).
void utils_reboot_pic(vm_t* p_vm, int p_address);
