// The test programs of this floor start with the seams that every program
// has before its fixtures add more: the handshake's hooks, the core
// instructions and the generators of the built-in sequences.
#include "generate.h"
#include "state_ins_register.h"
#include "test_seams.h"

namespace {
const bool kSeams = (services_test_seams(), state_ins_core_register(),
                     state_generate_register_with_loader(), true);
}  // namespace
