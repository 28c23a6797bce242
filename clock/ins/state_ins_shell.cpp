// Shell instructions: the sequence's command runs as it stands, through the
// runner, synchronously on the main thread.
#include <string.h>

#include <string>

#include "opcodes.h"
#include "platform/pathroot.h"
#include "platform/runner.h"
#include "platform/signals.h"
#include "platform/watchdog.h"
#include "state_ins.h"
#include "state_interp.h"
#include "state_regs.h"

namespace {

const char kBackupScript[] = "/usr/local/bin/autobackup.sh";
const char kUpdateProgram[] = "/usr/local/bin/newlatch";

// The generators name these programs under the path root.
bool starts_with(const std::string& p_text, const char* p_prefix) {
  std::string prefix = root_path(p_prefix);
  return p_text.compare(0, prefix.size(), prefix) == 0;
}

void announce_long_operation(int p_times) {
  for (int i = 0; i < p_times; i++) watchdog_send_signal(MYSIG_LONG_OPERATION);
}

// Exit status as bits 8 to 15 of the wait status: 255 when no shell could
// be started, 0 after a signal.
int32_t exit_status(int p_status) {
  if (p_status == -1) return 255;
  return (p_status >> 8) & 0xFF;
}

}  // namespace

extern "C" int32_t state_ins_system(vm_t* p_vm) {
  int32_t n = opcode_read_s32(p_vm->code + p_vm->ip + 1);
  std::string cmd(reinterpret_cast<const char*>(p_vm->code + p_vm->ip + 5), (size_t)n);
  cmd.resize(strnlen(cmd.c_str(), cmd.size()));
  STATE_VLOG("[%d] Run: SYSTEM(%d,%s) vm[%d]\n", (int)p_vm->ip, (int)n, cmd.c_str(), (int)p_vm->addr);
  p_vm->ip += n + 5;
  if (starts_with(cmd, kBackupScript)) announce_long_operation(2);
  int status = runner_system(cmd.c_str());
  if (p_vm->xreg != nullptr) p_vm->xreg->bx = exit_status(status);
  STATE_VLOG("          System Sequence Result = %d [%d]\n", (int)exit_status(status), status);
  return 0;
}

extern "C" int32_t state_ins_system_str(vm_t* p_vm) {
  int32_t r = (int8_t)p_vm->code[p_vm->ip + 1];
  int32_t c = (int8_t)p_vm->code[p_vm->ip + 2];
  STATE_VLOG("[%d] Run: SYSTEMSTR(Result in reg %d,Cmd in reg %d) vm[%d]\n", (int)p_vm->ip, (int)r,
             (int)c, (int)p_vm->addr);
  p_vm->ip += 3;
  int32_t* result = state_ins_get_ireg(p_vm, r);
  char* text = state_ins_get_creg(p_vm, c, nullptr);
  if (result == nullptr || text == nullptr) {
    STATE_VLOG("System Sequence Result returned NULL\n");
    return 0;
  }
  std::string cmd(text);
  if (starts_with(cmd, kUpdateProgram)) announce_long_operation(1);
  *result = exit_status(runner_system(cmd.c_str()));
  STATE_VLOG("System Sequence Result = %d\n", (int)*result);
  return 0;
}
