// The test programs of this floor start with its seams filled, as start-up
// fills them.
#include "services.h"

namespace {
const bool kSeams = (services_register_seams(), true);
}  // namespace
