// Fingerprint template storage is not in this build yet: each entry point
// says so and reports a failure.
#include "sqlbits_links.h"

#include "platform/log.h"

extern "C" int32_t sqlbits_read_finger(vm_t*, fp_reader*, int32_t p_card) {
  log_errorfx(__func__, "Template storage is not built yet; card %d not loaded\n", p_card);
  return -1;
}

extern "C" int32_t sqlbits_delete_fingers(vm_t*, fp_reader*) {
  log_errorfx(__func__, "Template storage is not built yet; nothing deleted\n");
  return -1;
}

extern "C" int32_t sqlbits_sync_fingers(vm_t*, fp_reader*) {
  log_errorfx(__func__, "Template storage is not built yet; no comparison\n");
  return -1;
}

extern "C" int32_t sqlbits_update_cnv(vm_t*, int32_t p_card) {
  log_errorfx(__func__, "Template storage is not built yet; card %d marks unchanged\n", p_card);
  return 1;
}
