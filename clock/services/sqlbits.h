// The terminal's database routines of settings, refresh and retention in one
// include.  Board records (sqlbits_daughter.h) and the error register
// (state_regs.h) have their own headers.
#pragma once
#include "sqlbits_retention.h"
#include "sqlbits_settings.h"
