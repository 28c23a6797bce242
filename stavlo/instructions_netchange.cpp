#include "instructions.h"
#include "platform/log.h"

extern "C" int instructions_change_ip(const char*, const char*, const char*, const char*,
                                      const char*, const char*, const char*, const char*, int32_t,
                                      const char*) {
  log_errorfx(__func__, "Stavlo: network change not available yet\n");
  return -1;
}
