// The test programs of this floor start with the seams that every program
// has before its fixtures add more: the handshake's hooks, the core
// instructions and the generators of the built-in sequences.
#include "generate.h"
#include "services.h"
#include "state_ins_register.h"

namespace {
const bool kSeams = (services_register_seams(), state_ins_core_register(),
                     state_generate_register_with_loader(), true);
}  // namespace
