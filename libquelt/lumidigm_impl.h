// Helpers shared by the Lumidigm driver's files (library-internal).
#pragma once
#include <stdint.h>

#include "libquelt.h"

namespace lumi {

// Error replies whose argument is GEN_OK or GEN_ERROR_APP_BUSY count as done.
void accept_busy(fp_reader* r);
// The command in usage 2, then up to 5 receives alone while the unit has
// not announced its reply.
void exchange(fp_reader* r, void (*p_cmd)(fp_reader*, uint32_t));

}  // namespace lumi
