// Maintenance instructions: DISKSPACE, PEERLIST, REBOOT, DBF5, USBIE (SQL
// import from and database export to the USB stick) and TRUNCC.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t state_ins_diskspace(vm_t* p_vm);
int32_t state_ins_peerlist(vm_t* p_vm);
int32_t state_ins_reboot(vm_t* p_vm);
int32_t state_ins_dbf5(vm_t* p_vm);
int32_t state_ins_usbie(vm_t* p_vm);
int32_t state_ins_truncc(vm_t* p_vm);
void state_ins_maint_register(void);

// Runs the SQL statements of a text on p_db one at a time (dot-command lines
// skipped, attaching, extension loading and copies into other files
// refused).  Returns the number of statements that failed or were refused.
int state_usb_import_sql(struct sqlite3* p_db, const char* p_text);
// Copies the database on p_src into the file p_path (a real path) by online
// backup under the database library's lock; a link at p_path is replaced,
// never followed.  0, or -1.
int state_usb_backup_to(struct sqlite3* p_src, const char* p_path);

#ifdef __cplusplus
}
#endif
