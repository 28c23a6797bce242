// Network instructions: GETIP reads a network value into the x registers,
// SETIP changes the network files (or DHCP, the serial number, a peer),
// IPOK checks an address, DHCP reads whether DHCP is on.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t state_ins_getip(vm_t* p_vm);
int32_t state_ins_setip(vm_t* p_vm);
int32_t state_ins_ipok(vm_t* p_vm);
int32_t state_ins_dhcp(vm_t* p_vm);
void state_ins_network_register(void);

#ifdef __cplusplus
}
#endif
