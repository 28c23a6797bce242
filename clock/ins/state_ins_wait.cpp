// Card and reader wait and the random check.
#include "state_ins_wait.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "camera.h"
#include "utils_power.h"
#include "command_out.h"
#include "libquelt.h"
#include "opcodes.h"
#include "platform/cam.h"
#include "platform/log.h"
#include "platform/timebase.h"
#include "screens.h"
#include "sqlbits_links.h"
#include "sqlbits_retention.h"
#include "state_card.h"
#include "state_ins_dravo.h"
#include "state_interp.h"
#include "state_loader.h"
#include "state_regs.h"
#include "words.h"

namespace {

// Holds the sequence on one instruction until something happens at the clock. While ip stays put
// the same instruction runs again, and the _wait register tells the first pass, which resets
// readers, error, time-out and door timing, from the later ones. A later pass polls both units,
// whose results arrive through registers: cnew for an event, err for a failure. It then looks at
// job button, cnew, err, doors and time-out in that order; an event, a door alarm or an error
// clears _wait and moves ip by one. The random check is a single-pass instruction that uses crid.
constexpr uint32_t kGpfCard = 561947;
constexpr int32_t kRetrySeconds = 3;
constexpr int32_t kErrorHoldSeconds = 4;
constexpr size_t kBarcodeMax = 250;

// -1 means not read yet. The 64-bit type keeps that mark apart from each 32-bit card number,
// 4294967295 included.
std::atomic<int64_t> gResetCard{-1};

// A type can combine several bits, so the whole mask is compared; a nonzero test would accept a
// partial match.
bool is_lumidigm(const fp_reader* p_r) {
  return (p_r->type & READER_TYPE_LUMIDIGM) == READER_TYPE_LUMIDIGM;
}
bool is_stock_barcode(const fp_reader* p_r) {
  return (p_r->type & READER_TYPE_BARCODE_STOCK_38400) == READER_TYPE_BARCODE_STOCK_38400 ||
         (p_r->type & READER_TYPE_BARCODE_STOCK_9600) == READER_TYPE_BARCODE_STOCK_9600;
}
bool retry_to_come(const fp_reader* p_r) { return p_r->verifyretries > 0 && p_r->verifycard != 0; }

// Maps door bits 1, 2 and 4 to array indexes 0, 1 and 2; another value is logged and falls back to
// index 0.
int door_index(int32_t p_bit) {
  switch (p_bit) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    default:
      STATE_VLOG("Shouldn't be here\n");
      return 0;
  }
}

// Runs just before a card ends the wait and does not stop it. Reset number 0 means off, so it is
// ruled out before the comparison and cannot match an lcn of 0.
void check_fixed_cards(vm_t* p_vm) {
  uint32_t lcn = p_vm->reg->lcn;
  uint32_t reset = state_reader_reset_card();
  if (reset != 0 && lcn == reset) utils_fp_power_cycle(p_vm->us->gd->fdh, 0, nullptr);
  if (lcn == kGpfCard) log_errorfx(__func__, "attempt to gpf failed \n");
}

void first_pass(vm_t* p_vm) {
  vm_registers_t* r = p_vm->reg;
  vm_registers_daughter_values_t* d = p_vm->dreg;
  STATE_VLOG("[%d] Run: WAITC() vm[%d]\n", int(p_vm->ip), int(p_vm->addr));
  STATE_VLOG("[%d] Run: KEYCHARS(off) vm[%d]\n", int(p_vm->ip), int(p_vm->addr));
  if (state_own_board_packet(p_vm)) {
    command_out_add_command(p_vm, COMMAND_KEYCHARS_OFF);
    command_out_send_packet(p_vm);
  }
  r->_wait = 1;
  // Must come before state_card_hand_held below, or the event of a held card would be wiped.
  r->cnew = 0;
  state_ins_seterr(p_vm, 0);
  state_ins_set_timeout(p_vm);
  state_clear_fp_struct(p_vm, p_vm->fpreader1);
  state_clear_fp_struct(p_vm, p_vm->fpreader2);
  if (p_vm->fpreader1) {
    p_vm->fpreader1->minfpq = d->minfpqf1;
    // The number of retries starts afresh with each wait; verification_retry counts it down.
    p_vm->fpreader1->verifyretries = d->verifyretriesf1;
  }
  if (p_vm->fpreader2) {
    p_vm->fpreader2->minfpq = d->minfpqf2;
    p_vm->fpreader2->verifyretries = d->verifyretriesf2;
  }
  r->jobbutton = 0;
  const struct {
    fp_reader* unit;
    uint32_t options;
  } units[] = {{p_vm->fpreader1, d->optionsf1}, {p_vm->fpreader2, d->optionsf2}};
  for (const auto& u : units) {
    if (!u.unit || !(u.options & READER_OPTION_REMOTE_LED)) continue;
    STATE_VLOG("GPIO mask 0: %X\n", unsigned(u.unit->gpio[0]));
    u.unit->gpio[0] = READER_GPIO_OFF;
    STATE_VLOG("GPIO mask 1: %X\n", unsigned(u.unit->gpio[0]));
    quelt_set_gpio(u.unit);
    state_clear_fp_struct(p_vm, u.unit);
  }
  r->cam1time = 0;
  // Doors shut since the last wait lose their timing and alarm; a door still open keeps its
  // running deadline.
  if (d->doorfeedback > 0) state_close_doors(p_vm, state_are_doors_open(p_vm));
  // A card read while the machine was busy is this wait's first event.
  state_card_hand_held(p_vm);
}

// The early photo of a finger being processed, under its provisional name.
void early_photo(vm_t* p_vm) {
  if (!p_vm->cam || !(p_vm->dreg->cam1control & 2)) return;
  cam_type* c = p_vm->cam;
  c->photos = 1;
  c->interval = 0;
  // The same second goes into the register and the file name, so the name can be rebuilt from the
  // register: serial 100 at second 1700000000 gives 100-1700000000.
  p_vm->reg->cam1time = uint32_t(timebase_now());
  snprintf(c->file_name, sizeof c->file_name, "%u-%u", unsigned(p_vm->serial), unsigned(p_vm->reg->cam1time));
  state_do_cam_capture(p_vm);
}

// Records the barcode at once and sets cnew, so the running pass ends the wait without going
// through state_process_new_card.
void stock_barcode(vm_t* p_vm, fp_reader* p_r) {
  vm_registers_t* r = p_vm->reg;
  r->clty = STATE_CLOCKING_TYPE_INFO_STOCK_BARCODE;
  // The driver promises no terminator: never read past the buffer.
  const char* text = reinterpret_cast<const char*>(p_r->buffer);
  size_t n = strnlen(text, kBarcodeMax < sizeof p_r->buffer ? kBarcodeMax : sizeof p_r->buffer);
  memcpy(r->dts, text, n);
  r->dts[n] = '\0';
  r->cnew = 1;
  sqlbits_add_info_clocking(p_vm, STATE_CLOCKING_TYPE_INFO_STOCK_BARCODE, "", uint32_t(p_r->fnew), 0, r->dts, 0);
}

void reload_empty_unit(vm_t* p_vm, fp_reader* p_r) {
  log_errorfx("state_poll_serial_reader", "Fingerprint Error Detected, f-Error %d \n", int(p_r->ferr));
  command_out_header(p_vm, ADDRESS_BROADCAST);
  command_out_add_command(p_vm, COMMAND_BROADCASTS_ON);
  command_out_send_packet(p_vm);
  std::string l[4] = {link_word(348), link_word(165), link_word(166), link_word(37)};
  command_broadcast(p_vm, l[0].data(), l[1].data(), l[2].data(), l[3].data(), 0);
  command_broadcast_inactive(p_vm, 0);
  quelt_delete_all(p_r);
  command_broadcast_inactive(p_vm, 1);
  sqlbits_read_finger(p_vm, p_r, -1);
  // With this set, handle_error passes over later empty reports from the unit, so it is not shown
  // and reloaded on each poll.
  if (is_lumidigm(p_r)) p_r->ignoreempty = 1;
}

void verification_retry(vm_t* p_vm, fp_reader* p_r) {
  STATE_VLOG("Again! %d %d\n", int(p_r->verifyretries), int(p_r->verifycard));
  // Saved across the clearing below, because the next finger must be checked against the same
  // card.
  int32_t keep = p_r->verifycard;
  p_r->lastcard = 0;
  p_r->lastcardtime = 0;
  state_clear_fp_struct(p_vm, p_r);
  // Only a running deadline gets the extra time; a disarmed one stays off.
  if (p_vm->data->seq_timeout_check_s != 0) p_vm->data->seq_timeout_check_s += kRetrySeconds;
  p_r->verifycard = keep;
  // state_ins_bad_finger has set err, and a nonzero err would end the wait later in this pass.
  p_vm->reg->err = 0;
  p_r->verifyretries -= 1;
  STATE_VLOG("Again!! %d %d\n", int(p_r->verifyretries), int(p_r->verifycard));
}

void handle_error(vm_t* p_vm, fp_reader* p_r) {
  bool kept = false;
  if (p_r->ferr != FERR_READER_EMPTY)
    log_errorfx("state_poll_serial_reader", "Fingerprint Error Detected, f-Error %d \n", int(p_r->ferr));
  if (p_r->ferr != FERR_READER_EMPTY || p_r->ignoreempty == 0) {
    int32_t shown = state_ins_bad_finger(p_vm, p_r);
    STATE_VLOG("Result: %d Again! %d %d\n", int(shown), int(p_r->verifyretries), int(p_r->verifycard));
    if (p_r->verifyretries > 0 && p_r->verifycard != 0 && p_r->ferr != FERR_READER_EMPTY) {
      verification_retry(p_vm, p_r);
      kept = true;
    } else if (p_r->ferr == FERR_READER_EMPTY) {
      reload_empty_unit(p_vm, p_r);
    }
    if (shown == 0 && p_r->ferr == FERR_NO_MATCH && p_r->verifycard != 0) {
      p_vm->reg->fpq = p_r->fpq;
      p_vm->reg->lcn = uint32_t(p_r->fnew);
    }
  }
  // A granted retry needs verifycard at the next poll; in other cases such a unit starts again
  // without a card to verify.
  if (is_lumidigm(p_r) && !kept) p_r->verifycard = 0;
}

}  // namespace

extern "C" uint32_t state_reader_reset_card(void) {
  int64_t v = gResetCard.load();
  if (v >= 0) return uint32_t(v);
  v = STATE_READER_RESET_CARD_DEFAULT;
  if (const char* s = getenv(STATE_READER_RESET_CARD_ENV)) {
    char* end = nullptr;
    // strtoull sets errno on failure and leaves it alone on success, so an old value would reject
    // a good number.
    errno = 0;
    unsigned long long n = strtoull(s, &end, 10);
    // Closed when in doubt: a value that names no card switches the card
    // off rather than bringing back the built-in number.
    if (*s >= '0' && *s <= '9' && end && *end == '\0' && errno == 0 && n <= 0xFFFFFFFFull) {
      v = int64_t(n);
    } else {
      v = 0;
      log_errorfx(__func__, "%s is not a card number (1 to 4294967295, 0 off): reader-reset card off\n",
                  STATE_READER_RESET_CARD_ENV);
    }
  }
  gResetCard.store(v);
  return uint32_t(v);
}

extern "C" void state_reader_reset_card_reload(void) { gResetCard.store(-1); }

extern "C" int32_t state_ins_bad_finger(vm_t* p_vm, fp_reader* p_r) {
  vm_registers_t* r = p_vm->reg;
  // For a unit that is not identifying and has no card to verify, a mismatch means nothing: err
  // stays as it was and the wait goes on.
  if (p_r->ferr == FERR_NO_MATCH && !(p_r->type & READER_MODE_IDENTIFY) && p_r->verifycard == 0) {
    STATE_VLOG("Not displaying error because Reader Type=%d (type not identify) or VerifyCard=0 (verifycard) \n",
               int(p_r->type));
    return 1;
  }
  state_ins_seterr(p_vm, p_r->ferr);
  bool retry = retry_to_come(p_r);
  bool empty = p_r->ferr == FERR_READER_EMPTY;
  // A mismatch with no retry left is not put on the screen here, though err is set above and the
  // event is recorded below. A mismatch with a retry to come, and other errors, are shown.
  if (!(p_r->ferr == FERR_NO_MATCH && !retry)) {
    p_vm->data->rs485_dest_addr = p_vm->addr;
    bool send = state_own_board_packet(p_vm);
    char err1[STATE_TEXT_SIZE];
    state_err_text_copy(p_vm, err1, sizeof err1);
    command_out_center_text_line(p_vm, 1, err1);
    STATE_VLOG("Sending error to screen. p_vm->data->rs485_dest_addr=%d, p_reader->ferr=%d, ADDRESS_BROADCAST=%d\n",
               int(p_vm->data->rs485_dest_addr), int(p_r->ferr), int(ADDRESS_BROADCAST));
    std::string w2 = link_word(WORDS_FALLBACK), w10 = link_word(10);
    command_out_center_text_line(p_vm, 2, w2.data());
    command_out_center_text_line(p_vm, 3, retry && !empty ? w10.data() : w2.data());
    command_out_center_text_line(p_vm, 4, w2.data());
    if (p_r->verifycard == 0) command_out_turn_off_broadcasts(p_vm, p_vm->addr, kErrorHoldSeconds);
    char block[6];
    if (!retry || empty) {
      command_timed(block, 26, 26, 10);
      command_out_add_command_with_data(p_vm, COMMAND_LED0, block, 5);
      command_out_add_command_with_data(p_vm, COMMAND_LED1, block, 5);
      command_timed(block, 52, 0, 1);
      command_out_add_command_with_data(p_vm, COMMAND_BUZZER, block, 5);
    } else {
      command_timed(block, 26, 0, 1);
      command_out_add_command_with_data(p_vm, COMMAND_BUZZER, block, 5);
    }
    if (send) command_out_send_packet(p_vm);
  }
  r->crid = p_r->readerid;
  // A mismatch is stored with the number from fnew, other errors with their code and text, and a
  // repeat is not stored.
  if (p_r->ferr == FERR_NO_MATCH) {
    sqlbits_add_info_clocking(p_vm, STATE_CLOCKING_TYPE_INFO_FINGER_NO_MATCH, "", uint32_t(p_r->fnew), 0,
                              link_word(9), p_r->fpq);
  } else if (p_r->ferr != FERR_REPEAT) {
    char err1[STATE_TEXT_SIZE];
    state_err_text_copy(p_vm, err1, sizeof err1);
    sqlbits_add_info_clocking(p_vm, STATE_CLOCKING_TYPE_INFO_FINGER_ERROR, "", 0, p_r->ferr, err1, p_r->fpq);
  }
  return 0;
}

extern "C" void state_poll_serial_reader(vm_t* p_vm, fp_reader* p_r) {
  unitedstates_t* us = p_vm->us;
  if (us->gs->BusyEnrolling || us->gd->IgnoreReaders || p_r == nullptr) return;
  quelt_poll(p_r);
  bool lumi = is_lumidigm(p_r);
  if (p_r->pollmode == 4) {
    bool asks = (p_r->type & READER_MODE_IDENTIFY) || p_r->verifycard != 0;
    if (lumi ? (asks && p_r->beep == 1) : asks) {
      state_processing_biometrics_message(p_vm);
      early_photo(p_vm);
    }
  }
  if (p_r->fnew != 0 && p_r->ferr == 0) {
    STATE_VLOG("new card %d (fingerprint?) has been detected on serial reader %d \n", int(p_r->fnew),
               int(p_r->readerid));
    p_vm->reg->fpq = p_r->fpq;
    if (is_stock_barcode(p_r)) {
      stock_barcode(p_vm, p_r);
    } else if (lumi && p_vm->reg->fpq < uint32_t(p_r->minfpq)) {
      // Unsigned on purpose: a negative least quality refuses every finger.
      p_r->ferr = FERR_NO_MATCH;
      p_r->lastcard = 0;
      p_r->lastcardtime = 0;
    } else {
      state_process_new_card(p_vm, uint32_t(p_r->fnew), p_r->readerid, STATE_DATA_TYPE_READER_UNIT);
    }
    if (lumi) p_r->verifycard = 0;
  }
  // Comes after the card branch because a finger of too low quality is turned into FERR_NO_MATCH
  // there and is handled in the same call.
  if (p_r->ferr != 0) handle_error(p_vm, p_r);
  // Both results are used up now, or the next poll could handle them again.
  p_r->ferr = 0;
  p_r->fnew = 0;
}

// A door counts as open when its input differs from its invert bit and it has a timeout. With din
// 5 and dininvert 1 the result is 4, door 3, if that door is timed.
extern "C" int32_t state_are_doors_open(vm_t* p_vm) {
  vm_registers_daughter_values_t* d = p_vm->dreg;
  int32_t open = 0;
  for (int i = 0; i < 3; i++) {
    int32_t bit = 1 << i;
    if (d->door_timeout_ms[i] > 0 && ((d->din ^ d->dininvert) & bit)) open |= bit;
  }
  return open;
}

// Arms the deadline of a door whose _dooropen bit is set; state_manage_doors sets the bit first
// for that reason. Both deadline fields at 0 mean disarmed.
extern "C" void state_ins_set_door_timeout(vm_t* p_vm, int32_t p_bit) {
  int i = door_index(p_bit);
  vm_registers_daughter_values_t* d = p_vm->dreg;
  vm_data_t* data = p_vm->data;
  STATE_VLOG("Setting DOOR Timeout[%d] (%d ms) in dvm[%d]\n", i, int(d->door_timeout_ms[i]), int(p_vm->addr));
  if (!(d->_dooropen & p_bit)) return;
  if (d->door_timeout_ms[i] <= 0) {
    data->door_timeout_check_s[i] = 0;
    data->door_timeout_check_ms[i] = 0;
    return;
  }
  state_deadline_after(d->door_timeout_ms[i], &data->door_timeout_check_s[i], &data->door_timeout_check_ms[i]);
}

extern "C" int32_t state_ins_check_door_timeout(vm_t* p_vm, int32_t p_bit) {
  int i = door_index(p_bit);
  vm_data_t* data = p_vm->data;
  if (!(p_vm->dreg->_dooropen & p_bit)) return 0;
  if (data->door_timeout_check_s[i] == 0 && data->door_timeout_check_ms[i] == 0) return 0;
  if (!state_deadline_reached(data->door_timeout_check_s[i], data->door_timeout_check_ms[i])) return 0;
  // Disarming makes an opening report its timeout once; the dooropen flag carries the alarm from
  // then on.
  data->door_timeout_check_s[i] = 0;
  data->door_timeout_check_ms[i] = 0;
  STATE_VLOG("Door Timeout %d Reached in dvm[%d]\n", i, int(p_vm->addr));
  return 1;
}

// _dooropen marks a door being timed and dooropen one that stayed open too long. Opening starts
// the deadline, passing it raises the alarm, and shutting the door clears both.
extern "C" void state_manage_doors(vm_t* p_vm, int32_t p_open) {
  vm_registers_daughter_values_t* d = p_vm->dreg;
  for (int i = 0; i < 3; i++) {
    int32_t bit = 1 << i;
    if (d->door_timeout_ms[i] <= 0) continue;
    bool open = p_open & bit, timed = d->_dooropen & bit;
    if (open && !timed) {
      d->_dooropen |= bit;
      state_ins_set_door_timeout(p_vm, bit);
    } else if (open && timed) {
      if (state_ins_check_door_timeout(p_vm, bit)) d->dooropen[i] = 1;
    } else if (!open && timed) {
      d->_dooropen &= ~bit;
      d->dooropen[i] = 0;
    }
  }
  // The flag is kept until the door is shut, so a later wait with that door still open ends here
  // too.
  if (d->dooropen[0] == 1 || d->dooropen[1] == 1 || d->dooropen[2] == 1) {
    p_vm->reg->_wait = 0;
    p_vm->ip += 1;
    state_ins_seterr(p_vm, 0);
  }
}

// Unlike state_manage_doors it does not look at the timeout setting, so a door whose timing was
// switched off meanwhile is cleaned up too.
extern "C" void state_close_doors(vm_t* p_vm, int32_t p_open) {
  vm_registers_daughter_values_t* d = p_vm->dreg;
  for (int i = 0; i < 3; i++) {
    int32_t bit = 1 << i;
    if ((d->_dooropen & bit) && !(p_open & bit)) {
      d->_dooropen &= ~bit;
      d->dooropen[i] = 0;
      p_vm->data->door_timeout_check_s[i] = 0;
      p_vm->data->door_timeout_check_ms[i] = 0;
    }
  }
}

extern "C" int32_t state_ins_wait_card(vm_t* p_vm) {
  vm_registers_t* r = p_vm->reg;
  if (r->_wait == 0) {
    first_pass(p_vm);
    return 1;
  }
  state_poll_serial_reader(p_vm, p_vm->fpreader1);
  state_poll_serial_reader(p_vm, p_vm->fpreader2);
  r->ay = 0;
  int32_t model = p_vm->us->gd->DefaultModel;
  if ((model == 6 || model == 7) && r->jobbutton != 0) {
    STATE_VLOG("JobButton %d\n", int(r->jobbutton));
    r->crid = r->jobbutton == 1 ? READER_ID_UNIT1 : READER_ID_UNIT2;
    r->_wait = 0;
    r->cnew = 1;
    p_vm->ip += 1;
    return 0;
  }
  // Tested before err, so a card wins over an error from the other unit in the same pass.
  if (r->cnew == 1) {
    check_fixed_cards(p_vm);
    r->_wait = 0;
    p_vm->ip += 1;
    return 0;
  }
  if (r->err == 0) {
    int32_t open = 0;
    if (p_vm->dreg->doorfeedback > 0) {
      open = state_are_doors_open(p_vm);
      int32_t ip = p_vm->ip;
      state_manage_doors(p_vm, open);
      // A door alarm has ended the wait: the time-out must not move ip again.
      if (p_vm->ip != ip) return 1;
    }
    if (state_ins_check_timeout(p_vm) && open == 0) {
      STATE_VLOG("Timeout in state_ins_wait_card()\n");
      state_ins_seterr(p_vm, 0);
    }
    return 1;
  }
  // err is kept, so the sequence can see why the wait ended.
  r->_wait = 0;
  p_vm->ip += 1;
  return 1;
}

extern "C" int32_t state_ins_randomcheck(vm_t* p_vm) {
  vm_registers_t* r = p_vm->reg;
  vm_registers_daughter_values_t* d = p_vm->dreg;
  STATE_VLOG("[%d] Run: RANDOMCHECK() vm[%d]\n", int(p_vm->ip), int(p_vm->addr));
  if (d->randomcheck <= 0) {
    r->rchk = 0;
  } else {
    // With a total of 100 and RAND_MAX at 2147483647, n runs from 0 to 99; a randomcheck of 10
    // sends 0 to 10 on to sqlbits_recently_checked.
    int32_t n = int32_t(double(d->randomchecktotal) * (double(rand()) / 2147483648.0));
    STATE_VLOG("rnum %d\n", int(n));
    r->rchk = n > d->randomcheck ? 0 : sqlbits_recently_checked(p_vm);
  }
  if (r->rchk == 1) {
    r->nrbi = d->rcrelay;
    int32_t crid = r->crid;
    if (crid >= 0 && crid < STATE_RREG_BLOCKS && p_vm->rreg[crid]) {
      p_vm->rreg[crid]->rdel = d->rcrelayms;
      // The block is a cache of the reader's rules: the next card there
      // reads them again instead of pulsing the door this long.
      p_vm->rreg[crid]->loaded = 0;
    }
  }
  p_vm->ip += 1;
  return 0;
}

extern "C" void state_ins_wait_register(void) {
  state_register_handler(OP_WAITC, state_ins_wait_card);
  state_register_handler(OP_RANDOMCHECK, state_ins_randomcheck);
}
