#include "timescale.h"

namespace {

double g_time_scale = 1.0;

}  // namespace

void clock_set_time_scale(double p_scale) {
  if (p_scale > 0.0 && p_scale <= 1.0) g_time_scale = p_scale;
}

int clock_scaled_ms(int p_ms) { return int(p_ms * g_time_scale + 0.5); }
