// Menu and key-mode instructions: MENUSHOW draws a page of the database
// menus (categories, then the items of one) or starts the chosen item's
// sequence; KEYCHARS sets how the board sends keys.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t state_ins_menu_show(vm_t* p_vm);
int32_t state_ins_keychars(vm_t* p_vm);
void state_ins_menu_register(void);

#ifdef __cplusplus
}
#endif
