// The factor that shortens the program's long waits in tests (1.0 in the
// product).
#pragma once

// Values outside (0, 1] keep the current factor.
void clock_set_time_scale(double p_scale);
// p_ms multiplied by the factor, rounded.
int clock_scaled_ms(int p_ms);
