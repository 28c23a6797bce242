// Board housekeeping (bus statistics write, digital-input request, reader
// busy test) lives with the idle display.
#pragma once
#include "idle.h"
