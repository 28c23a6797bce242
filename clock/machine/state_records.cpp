// Creation and destruction of the state tree.
#include <stdlib.h>
#include <string.h>

#include "platform/log.h"
#include "state.h"

namespace {

// The memory is zeroed and no constructor runs, so this suits plain structures only. Their
// pointers start as null, which lets the release functions work on a half-built tree.
template <typename T>
T* zalloc() {
  return static_cast<T*>(calloc(1, sizeof(T)));
}

// Setting the caller's pointer to null makes a second release do nothing and lets later steps see
// that the part is gone.
template <typename T>
void release(T** p) {
  if (p == nullptr || *p == nullptr) return;
  free(*p);
  *p = nullptr;
}

}  // namespace

// Builds one machine part by part and stops at the first failed allocation. There is no return
// value: what was built stays attached, so state_tree_complete can detect the gap and
// state_free_vm can release the rest.
void state_create_vm(vm_t** p_vm, unitedstates_t* p_us, int p_addr) {
  static const char* fn = "state_create_vm";
  vm_t* vm = zalloc<vm_t>();
  // When even the machine itself cannot be allocated, the caller's pointer is not touched, so it
  // has to be null beforehand for the failure to show.
  if (vm == nullptr) {
    log_errorfx(fn, "Error : Calloc failed in function: state_create_vm() [1]\r\n");
    return;
  }
  *p_vm = vm;
  vm->addr = p_addr;
  vm->us = p_us;
  // With no code and ip at -1 the machine starts in the same halted state that state_free_code
  // leaves.
  vm->ip = -1;

  vm->dreg = zalloc<vm_registers_daughter_values_t>();
  if (vm->dreg == nullptr) {
    log_errorfx(fn, "Error : Calloc failed in function: state_create_vm() [2]\r\n");
    return;
  }
  // These four do not start at the zero that calloc gives; width and height match the broadcast
  // values set in state_init.
  vm->dreg->lcdtx = 20;
  vm->dreg->lcdty = 4;
  vm->dreg->fpcomport1 = -1;
  vm->dreg->fpcomport2 = -1;

  vm->reg = zalloc<vm_registers_t>();
  if (vm->reg == nullptr) {
    log_errorfx(fn, "Error : Calloc failed in function: state_create_vm() [3]\r\n");
    return;
  }
  vm->xreg = zalloc<vm_xregisters_t>();
  if (vm->xreg == nullptr) {
    log_errorfx(fn, "Error : Calloc failed in function: state_create_vm() [4]\r\n");
    return;
  }
  vm->empaccess = zalloc<vm_emp_access_type>();
  if (vm->empaccess == nullptr) {
    log_errorfx(fn, "Error : Calloc failed in function: state_create_vm() [4b]\r\n");
    return;
  }
  // All register blocks are allocated up front, and a single missing one makes the machine
  // incomplete.
  for (int i = 0; i < STATE_RREG_BLOCKS; i++) {
    vm->rreg[i] = zalloc<vm_rregisters_t>();
    if (vm->rreg[i] == nullptr) {
      log_errorfx(fn, "Error : Calloc failed in function: state_create_vm() [4a]\r\n");
      return;
    }
  }
  vm->fpreader1 = nullptr;
  vm->fpreader2 = nullptr;
  vm->cam = nullptr;
  vm->list_first = vm->list_last = nullptr;

  vm->data = zalloc<vm_data_t>();
  if (vm->data == nullptr) {
    log_errorfx(fn, "Error : Calloc failed in function: state_create_vm() [5]\r\n");
    return;
  }
  // The packet hangs below the data record, so it needs the record first and is released before it
  // in state_free_vmdata.
  vm->data->rs485_packet = zalloc<rs485_packet_t>();
  if (vm->data->rs485_packet == nullptr) {
    log_errorfx(fn, "Error : Calloc failed in function: state_create_vm() [6]\r\n");
    return;
  }
}

// Like state_create_vm, this reports failure only in the log, and the caller's pointer stays as it
// was when the root cannot be allocated. Check the result with state_tree_complete before use, and
// hand an incomplete tree to state_kill.
void state_init(unitedstates_t** p_us) {
  static const char* fn = "state_init";
  unitedstates_t* us = zalloc<unitedstates_t>();
  if (us == nullptr) {
    log_errorfx(fn, "Error : Calloc failed in function: state_init() [1]\r\n");
    return;
  }
  *p_us = us;
  us->gs = zalloc<globalstate_t>();
  if (us->gs == nullptr) {
    log_errorfx(fn, "Error : Calloc failed in function: state_init() [2]\r\n");
    return;
  }
  us->gd = zalloc<globaldata_t>();
  if (us->gd == nullptr) {
    log_errorfx(fn, "Error : Calloc failed in function: state_init() [3]\r\n");
    return;
  }
  us->gd->broadcastlcdtx = 20;
  us->gd->broadcastlcdty = 4;
  // Unknown until counted: only a count read as 0 opens the functions
  // and rights that a terminal without employees leaves to everybody.
  us->gd->SuCount = us->gd->AdminCount = us->gd->EmpCount = -1;
  // The daughter machines are counted from 1, and the index is also the address.
  for (int a = 1; a <= 4; a++) state_create_vm(&us->dvm[a], us, a);
  state_create_vm(&us->evm, us, 0);
  // The machine is created with address 0 and gets its real one here, after the null test, since
  // creation may have failed.
  if (us->evm != nullptr) us->evm->addr = STATE_ADDR_EVM;
  state_create_vm(&us->svm, us, 0);
  if (us->svm != nullptr) us->svm->addr = STATE_ADDR_SVM;
  // This sum serves the log line only. It leaves out code, list entries and the allocator's own
  // overhead, so a new part of a machine should be added here to keep the figure right.
  size_t vmsize = sizeof(vm_t) + sizeof(vm_registers_t) + sizeof(vm_xregisters_t) +
                  STATE_RREG_BLOCKS * sizeof(vm_rregisters_t) +
                  sizeof(vm_registers_daughter_values_t) + sizeof(vm_data_t) +
                  sizeof(rs485_packet_t) + sizeof(vm_emp_access_type);
  // The factor 6 stands for four daughter machines plus the EVM and the SVM.
  size_t total = sizeof(unitedstates_t) + sizeof(globalstate_t) + sizeof(globaldata_t) + 6 * vmsize;
  log_verbosefx(fn, "Size of us = %d bytes (vm = %d)\n", (int)total, (int)vmsize);
}

// Halts the machine as well as freeing its code: size 0 with ip -1 is the pair state_run_code
// accepts as a regular end. The time-out is cleared so that it cannot jump into code that is gone.
// Registers and the wait flag are left alone, and calling it without code is harmless.
void state_free_code(vm_t* p_vm) {
  if (p_vm == nullptr) return;
  if (p_vm->data != nullptr) {
    p_vm->data->seq_timeout_ms = 0;
    p_vm->data->seq_timeout_jump = 0;
    p_vm->data->seq_timeout_check_s = 0;
    p_vm->data->seq_timeout_check_ms = 0;
  }
  p_vm->codesize = 0;
  p_vm->ip = -1;
  free(p_vm->code);
  p_vm->code = nullptr;
}

// Only the contents are zeroed, and the block stays allocated. This also clears _wait, so a
// waiting machine no longer waits.
void state_clear_reg(vm_t* p_vm) {
  if (p_vm != nullptr && p_vm->reg != nullptr) memset(p_vm->reg, 0, sizeof(*p_vm->reg));
}

void state_clear_xreg(vm_t* p_vm) {
  if (p_vm != nullptr && p_vm->xreg != nullptr) memset(p_vm->xreg, 0, sizeof(*p_vm->xreg));
}

// Releases nothing; state_free_vmregisters calls it while the register block still exists, with
// null possible.
void state_free_vmfpregisters(vm_registers_t*) {}

void state_free_vmregisters(vm_registers_t** p_reg) {
  if (p_reg != nullptr) state_free_vmfpregisters(*p_reg);
  release(p_reg);
}
void state_free_vmxregisters(vm_xregisters_t** p_xreg) { release(p_xreg); }
void state_free_vmrregisters(vm_rregisters_t** p_rreg) { release(p_rreg); }
void state_free_vmdregisters(vm_registers_daughter_values_t** p_dreg) { release(p_dreg); }

void state_free_vmdata(vm_data_t** p_data) {
  if (p_data == nullptr || *p_data == nullptr) return;
  // What the record owns must go first, since its pointers are lost with the record.
  release(&(*p_data)->rs485_packet);
  free((*p_data)->sqlstr);
  (*p_data)->sqlstr = nullptr;
  release(p_data);
}

void state_free_globaldata(globaldata_t** p_gd) { release(p_gd); }
void state_free_globalstate(globalstate_t** p_gs) { release(p_gs); }

// The successor is read before the entry is freed. Each entry owns its display text, and clearing
// both ends leaves a valid empty list.
static void state_free_list_entries(vm_t* p_vm) {
  vm_list* e = p_vm->list_first;
  while (e != nullptr) {
    vm_list* next = e->next;
    free(e->display);
    free(e);
    e = next;
  }
  p_vm->list_first = p_vm->list_last = nullptr;
}

// Accepts a machine at any stage of construction, since each release skips null parts. The machine
// block goes last because all the other pointers live in it.
void state_free_vm(vm_t** p_vm) {
  if (p_vm == nullptr || *p_vm == nullptr) return;
  vm_t* vm = *p_vm;
  state_free_vmxregisters(&vm->xreg);
  for (int i = 0; i < STATE_RREG_BLOCKS; i++) state_free_vmrregisters(&vm->rreg[i]);
  state_free_vmregisters(&vm->reg);
  state_free_vmdregisters(&vm->dreg);
  state_free_vmdata(&vm->data);
  // The data record is already freed here. This works because its pointer was set to null, so
  // state_free_code skips the time-out fields.
  state_free_code(vm);
  // The display list and the access record are ours; reader and camera
  // records belong to their libraries and are left to them.
  state_free_list_entries(vm);
  release(&vm->empaccess);
  free(vm);
  *p_vm = nullptr;
}

// The machines go before the shared state and data they reach through their us pointer, and the
// root goes last. No other thread may still be using the tree.
void state_kill(unitedstates_t** p_us) {
  if (p_us == nullptr || *p_us == nullptr) return;
  unitedstates_t* us = *p_us;
  state_free_vm(&us->evm);
  state_free_vm(&us->svm);
  for (int a = 1; a <= 4; a++) state_free_vm(&us->dvm[a]);
  state_free_globalstate(&us->gs);
  state_free_globaldata(&us->gd);
  free(us);
  *p_us = nullptr;
}

// Code, list, readers and camera may be null in a complete machine; only the parts that
// state_create_vm allocates are required.
static int state_vm_complete(const vm_t* p_vm) {
  if (p_vm == nullptr || p_vm->dreg == nullptr || p_vm->reg == nullptr || p_vm->xreg == nullptr ||
      p_vm->empaccess == nullptr || p_vm->data == nullptr || p_vm->data->rs485_packet == nullptr)
    return 0;
  for (int i = 0; i < STATE_RREG_BLOCKS; i++)
    if (p_vm->rreg[i] == nullptr) return 0;
  return 1;
}

// Gives 1 only when the root, both shared records and all six machines are complete, so code
// running after this check need not test those pointers.
int state_tree_complete(const unitedstates_t* p_us) {
  if (p_us == nullptr || p_us->gs == nullptr || p_us->gd == nullptr) return 0;
  for (int a = 1; a <= 4; a++)
    if (!state_vm_complete(p_us->dvm[a])) return 0;
  return state_vm_complete(p_us->evm) && state_vm_complete(p_us->svm);
}

// The atomic load lets one thread read the result while another stores it through the setter. A
// null register block reads as 0, the same as a stored 0.
int32_t state_internettimeresult_get(vm_registers_t* p_reg) {
  return p_reg ? __atomic_load_n(&p_reg->_internettimeresult, __ATOMIC_SEQ_CST) : 0;
}

// Writers should use this and not assign the field directly, so that the store pairs with the
// atomic load above. A null block is ignored.
void state_internettimeresult_set(vm_registers_t* p_reg, int32_t p_value) {
  if (p_reg) __atomic_store_n(&p_reg->_internettimeresult, p_value, __ATOMIC_SEQ_CST);
}
