// The test programs of this floor start with the seams that every program
// has before its fixtures add more: the handshake's hooks and the core
// instructions.
#include "services.h"
#include "state_ins_register.h"

namespace {
const bool kSeams = (services_register_seams(), state_ins_core_register(), true);
}  // namespace
