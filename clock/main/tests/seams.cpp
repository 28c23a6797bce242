// The test programs and benches of the whole program start with every seam
// filled, as start-up fills them.
#include "clock_main.h"

namespace {
const bool kSeams = (clock_register_seams(), true);
}  // namespace
