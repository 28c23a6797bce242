// The factor that shortens the program's long waits in tests (1.0 in the
// product).
#pragma once

// Values outside (0, 1] keep the current factor.
void clock_set_time_scale(double p_scale);
// p_ms multiplied by the factor, rounded.
int clock_scaled_ms(int p_ms);

// The database busy budgets have a factor of their own, the time factor
// unless set: a test that shortens every other wait can keep the budgets
// long enough to outlast its own readers.  Values outside (0, 1] keep the
// current one.
void clock_set_busy_scale(double p_scale);
// A busy budget of p_ms, scaled, in microseconds.
int clock_busy_budget_us(int p_ms);
