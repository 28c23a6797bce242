// Each instruction group's registration function joins this list once.
#include "state_ins_register.h"

extern "C" void state_ins_register_all(void) {
}
