// The test programs of this floor start with its seams filled, as start-up
// fills them.
#include "test_seams.h"

namespace {
const bool kSeams = (services_test_seams(), true);
}  // namespace
