/*
 * Keeps two scale factors and rounds scaled waits to the nearest millisecond: 5000 ms at 0.01
 * becomes 50.
 */
#include "timescale.h"

namespace {

double g_time_scale = 1.0;
double g_busy_scale = -1.0;  // below 0: the time factor

}  // namespace

void clock_set_time_scale(double p_scale) {
  if (p_scale > 0.0 && p_scale <= 1.0) g_time_scale = p_scale;
}

int clock_scaled_ms(int p_ms) { return int(p_ms * g_time_scale + 0.5); }

void clock_set_busy_scale(double p_scale) {
  if (p_scale > 0.0 && p_scale <= 1.0) g_busy_scale = p_scale;
}

int clock_busy_budget_us(int p_ms) {
  double f = g_busy_scale > 0.0 ? g_busy_scale : g_time_scale;
  // Rounding comes before the conversion: 25 ms at 0.01 yields 0 microseconds.
  return int(p_ms * f + 0.5) * 1000;
}
