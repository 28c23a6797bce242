// Access time zones are not in this build yet: the entry point says so and
// reports a failure.
#include "sqlbits_links.h"

#include "platform/log.h"

extern "C" int32_t read_timezone(vm_t*) {
  log_errorfx(__func__, "Access time zones are not built yet; none loaded\n");
  return -1;
}
