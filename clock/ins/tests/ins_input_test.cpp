// The keypad input on the real interpreter: keys arrive through the card
// intake, the field and cursor go out to the simulated board.
#include <climits>
#include <thread>

#include "command_out.h"
#include "ins_fixture.h"
#include "libquelt.h"
#include "platform/timebase.h"
#include "simreader.h"
#include "state_card.h"
#include "state_ins_input.h"

namespace {

using core::Code;
using ins::Bench;
using ins::data_of;

// INPUT (column, line, type) at 0 (at 7 after a TIMEOUT), the key it ended
// on copied into by, a long DELAY to hold the result, and a time-out
// target that marks ay.
Code input_code(int p_column, int p_line, int p_type, int p_timeout_ms = 0) {
  Code c;
  if (p_timeout_ms > 0) c.add("TIMEOUT", {p_timeout_ms, 0});
  c.add("INPUT", {p_column, p_line, p_type});
  c.add("COPYREG", {STATE_REG_BY, STATE_REG_CKEY});
  c.add("DELAY", {1000000});
  int target = c.add("SETREG", {STATE_REG_AY, 99});
  c.add("DELAY", {1000000});
  // TIMEOUT is 7 bytes long with its target in bytes 5 and 6. The target is filled in here because
  // the offset of SETREG is known only once the code before it has been added.
  if (p_timeout_ms > 0) c.patch16(5, target);
  return c;
}

// The input ended and the sequence went on after it.
bool ended(const Bench& b) {
  // Both ways out of the INPUT stop at a DELAY, so the opcode alone is not enough; ay is 99 only
  // on the time-out path.
  return b.vm->reg->_input_mode == 0 && b.vm->ip > 0 && b.vm->code[b.vm->ip] == OP_DELAY && b.vm->reg->ay != 99;
}

// Feeds keys: digits and letters one by one; "W<n>;" a whole number.
void keys(Bench& b, const std::string& p_keys) {
  for (size_t i = 0; i < p_keys.size(); ++i) {
    if (b.vm->reg->_input_mode == 0) return;  // the input has ended
    if (p_keys[i] == 'W') {
      size_t end = p_keys.find(';', i);
      uint32_t n = uint32_t(std::stoul(p_keys.substr(i + 1, end - i - 1)));
      state_process_new_card(b.vm, n, 1, STATE_DATA_TYPE_CARD);
      i = end;
    } else {
      state_process_new_card(b.vm, uint8_t(p_keys[i]), 1, STATE_DATA_TYPE_KEY);
    }
    // One slice per key, so each is handled before the next arrives.
    b.slice();
  }
}

TEST(KeypadInput, NumberFieldIsTheFixedBytesAndFollowsTheKeys) {
  Bench b;
  b.sim.add_board(100, 1);
  b.vm->reg->inm = STATE_INPUT_MODE_NUMBER;
  b.vm->xreg->ax = 123;
  b.run(input_code(1, 2, 0));
  EXPECT_EQ(b.last_hex(1), "FF 41 24 38 46 41 07 41 2D 20 20 31 32 33 CB 58 02 41 02 07 30 A6");
  EXPECT_EQ(b.us->gs->NoBroadcastDisplay[1], 11);
  keys(b, "45");
  auto p = b.sent(3);
  ASSERT_EQ(p.size(), 3u);
  // The first key replaces the preset, so 45 is shown and not 12345. Each key sends one packet,
  // two after the opening one, and moves the cursor one column, from 0x41 to 0x43.
  EXPECT_EQ(data_of(p[2], COMMAND_DISPLAY_TEXT), std::string("\x41\x2E") + "  45");
  EXPECT_EQ(data_of(p[2], COMMAND_CURSOR), "\x43\x02");
  auto s = b.sim.state(0);
  EXPECT_TRUE(s.cursor_on);
  keys(b, "#");
  EXPECT_EQ(b.vm->reg->lcn, 45u);
  EXPECT_TRUE(ended(b));
  EXPECT_EQ(b.vm->reg->by, '#');
  p = b.sent(4);
  ASSERT_GE(p.size(), 4u);
  EXPECT_TRUE(p[3].has(COMMAND_KEYCHARS_ON));
  EXPECT_EQ(data_of(p[3], COMMAND_CURSOR), std::string("\0\0", 2));
}

struct Case {
  const char* name;
  int type;
  std::string keys;
  bool ended;
  // Results checked (INT_MIN: not checked).
  long long lcn = INT_MIN;
  // INT_MIN and a null sa mean not checked, which keeps 0 and the empty string usable as expected
  // results.
  int ax = INT_MIN, bx = INT_MIN, cx = INT_MIN, dx = INT_MIN;
  const char* sa = nullptr;
};

TEST(KeypadInput, TypesAndKeys) {
  // "#" keeps a preset number (123) while "*" gives 0; for phone and text "#" alone drops the
  // preset. In an address, typed digits overwrite three-digit fields from the left: 1234 makes
  // 123, then 4 over 000, which is 400, and the untouched parts keep 0 and 1. Twelve digits or the
  // fourth whole number end the input without "#", and so do six digits of a time.
  const Case cases[] = {
      {"number #", 0, "#", true, 123},
      {"number *", 4, "*", true, 0},
      {"number whole", 0, "W77;", true, 77},
      {"number keys", 4, "90#", true, 90},
      {"ip twelve keys", 1, "192168001010", true, INT_MIN, 192, 168, 1, 10},
      {"ip four keys #", 1, "1234#", true, INT_MIN, 123, 400, 0, 1},
      {"ip octets", 1, "W192;W168;W1;", false, INT_MIN, 192, 168, 1, 1},
      {"ip octets end", 1, "W192;W168;W0;W10;", true, INT_MIN, 192, 168, 0, 10},
      {"ip # alone", 1, "#", true, INT_MIN, 10, 0, 0, 1},
      {"any key", 2, "5", true},
      {"list 9", 3, "9", true, INT_MIN, 9},
      {"list 1", 3, "1", true, INT_MIN, 0},
      {"list 3", 3, "3", true, INT_MIN, 4},
      {"hours ignore keys", 41, "12#", true},
      {"time six keys", 42, "123456", true, 123456},
      {"phone", 5, "56a789#", true, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, "+56789"},
      {"phone #", 5, "#", true, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, "+"},
      {"text", 6, "x\x01y#", true, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, "xy"},
      {"text #", 6, "#", true, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, ""},
      {"unknown type", 77, "12*", true, 0},
  };
  for (const auto& k : cases) {
    Bench b;
    vm_t* vm = b.vm;
    vm->reg->inm = STATE_INPUT_MODE_NUMBER;
    vm->reg->listlen = 10;
    vm_xregisters_t* x = vm->xreg;
    if (k.type == 1) {
      x->ax = 10, x->bx = 0, x->cx = 0, x->dx = 1;
    } else if (k.type == 3) {
      x->ax = 8;
    } else {
      x->ax = 123;
    }
    snprintf(vm->reg->sa, sizeof vm->reg->sa, "%s", k.type == 5 ? "+1234" : "ab");
    b.run(input_code(1, 2, k.type));
    keys(b, k.keys);
    EXPECT_EQ(ended(b), k.ended) << k.name;
    if (k.lcn != INT_MIN) {
      EXPECT_EQ((long long)vm->reg->lcn, k.lcn) << k.name;
    }
    const int want[4] = {k.ax, k.bx, k.cx, k.dx};
    const int got[4] = {x->ax, x->bx, x->cx, x->dx};
    for (int i = 0; i < 4; ++i) {
      if (want[i] != INT_MIN) {
        EXPECT_EQ(got[i], want[i]) << k.name << " register " << i;
      }
    }
    if (k.sa) {
      EXPECT_STREQ(vm->reg->sa, k.sa) << k.name;
    }
  }
}

TEST(KeypadInput, PhoneFieldKeepsItsStartingLength) {
  Bench b;
  b.vm->reg->inm = STATE_INPUT_MODE_NUMBER;
  snprintf(b.vm->reg->sa, sizeof b.vm->reg->sa, "+1234");
  b.run(input_code(3, 1, 5));
  keys(b, "56789");
  auto p = b.sent(6);
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(data_of(p[0], COMMAND_DISPLAY_TEXT), std::string("\x23\x2B") + "  +1234");
  EXPECT_EQ(data_of(p[5], COMMAND_DISPLAY_TEXT), std::string("\x23\x2B") + "  +5678");
  EXPECT_EQ(data_of(p[5], COMMAND_CURSOR), std::string("\x29\x02"));  // cursorx 4 + 5 keys
}

TEST(KeypadInput, CursorColumnIsPerMachine) {
  Bench b;
  vm_t* two = b.us->dvm[2];
  for (vm_t* v : {b.vm, two}) v->reg->inm = STATE_INPUT_MODE_NUMBER;
  b.run(input_code(1, 1, 6));
  b.run(input_code(9, 3, 6), two);
  state_process_new_card(b.vm, 'q', 1, STATE_DATA_TYPE_KEY);
  b.slice();
  auto p = b.sent(3);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(data_of(p[2], COMMAND_CURSOR), std::string("\x22\x02"));
}

TEST(KeypadInput, DateTypeFollowsTheDateFormatInTheLoadedCode) {
  for (int format : {6, 2, 10, 3}) {
    Bench b;
    b.us->gd->DateFormat = format;
    b.vm->reg->inm = STATE_INPUT_MODE_NUMBER;
    b.vm->xreg->ax = 1766620800;  // 2025-12-25 00:00 UTC
    setenv("TZ", "UTC", 1);
    tzset();
    b.run(input_code(1, 1, 50));
    // INPUT replaces its own type operand in the loaded code: byte 3, after opcode, column and
    // line. Format 3 gets the same 56 as format 6.
    int want = format == 2 ? 52 : format == 10 ? 60 : 56;
    EXPECT_EQ(b.vm->code[3], want) << format;
    auto p = b.sent(1);
    ASSERT_EQ(p.size(), 1u);
    std::string shown = format == 2 ? "  12/25/2025" : format == 10 ? "  2025/12/25" : "  25/12/2025";
    EXPECT_EQ(data_of(p[0], COMMAND_DISPLAY_TEXT).substr(2), shown) << format;
    // Eight digits end the input without "#", and lcn takes them as typed, whatever order the
    // format shows.
    keys(b, "25122026");
    EXPECT_TRUE(ended(b)) << format;
    EXPECT_EQ(b.vm->reg->lcn, 25122026u) << format;
  }
}

TEST(KeypadInput, TimeOutContinuesAtTheTargetAndTheNextInputStartsAfresh) {
  Bench b;
  b.vm->reg->inm = STATE_INPUT_MODE_NUMBER;
  Code c = input_code(1, 1, 0, 30);
  b.run(c);
  ASSERT_EQ(b.vm->ip, 7);  // waiting on the INPUT
  ASSERT_TRUE(testkit::wait_for([&] {
    b.slice();
    return b.vm->reg->ay == 99;
  }, 3000));
  EXPECT_EQ(b.vm->reg->_input_mode, 0);
  b.vm->xreg->ax = 5;
  b.vm->reg->_wait = 0;  // the DELAY at the target is left behind
  // ay is still 99 from the time-out, so ended() would return false from here on; the result is
  // read from lcn instead.
  b.run(c);
  EXPECT_EQ(b.vm->reg->_input_mode, 1);
  keys(b, "#");
  EXPECT_EQ(b.vm->reg->lcn, 5u);
}

// A finger identified by a simulated FS83 unit ends any input with "#".
TEST(KeypadInput, IdentifiedFingerEndsTheInput) {
  Bench b;
  // The scale is not tied to the rig, so it is set back to 1.0 at the end.
  quelt_set_time_scale(0.05);
  simreader::Fs83 unit("/dev/ttyS0");
  unit.add_user(47, simreader::Fs83::print(47));
  fp_reader* r = quelt_init_reader(0, READER_TYPE_FS83 | READER_MODE_IDENTIFY, READER_ID_UNIT1, 0, 0, 0, 0);
  ASSERT_NE(r, nullptr);
  b.vm->fpreader1 = r;
  b.vm->reg->inm = STATE_INPUT_MODE_NUMBER;
  b.run(input_code(1, 2, 6));
  // Held off while an enrolment runs.
  b.us->gs->BusyEnrolling = 1;
  unit.place_user_finger(47);
  // Twenty slices over at least 100 ms, with the finger already placed, give a poll the chance to
  // happen; ip must stay at 0 and the unit must see neither command.
  for (int i = 0; i < 20; ++i) {
    b.slice();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(b.vm->ip, 0);
  EXPECT_EQ(unit.count('S') + unit.count('I'), 0) << "the unit was not polled";
  b.us->gs->BusyEnrolling = 0;
  // An unknown finger first: its failed result is cleared, the input goes
  // on, and the unit is free to identify the next finger.
  unit.place_unknown_finger();
  // Runs for a fixed 1500 ms because the expected outcome is that the input does not end, which
  // cannot be waited for.
  int64_t until = timebase_mono_ms() + 1500;
  while (timebase_mono_ms() < until) {
    b.slice();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(ended(b));
  EXPECT_EQ(r->ferr, 0);
  unit.lift_finger();
  unit.place_user_finger(47);
  EXPECT_TRUE(testkit::wait_for([&] {
    b.slice();
    return ended(b);
  }, 5000));
  // The user number goes to lcn even though this INPUT is of the text type 6.
  EXPECT_EQ(b.vm->reg->lcn, 47u);
  EXPECT_EQ(b.vm->reg->by, '#');
  // Detached before the free, since the Bench destructor still runs afterwards.
  b.vm->fpreader1 = nullptr;
  free(r);
  quelt_set_time_scale(1.0);
}

}  // namespace

namespace {

// The edit buffer and sa stop at 250 characters however many keys come.
TEST(KeypadInput, TextAndPhoneStopAtTheRegisterCapacity) {
  for (int type : {5, 6}) {
    Bench b;
    rs485_set_timing(-1, 0, -1);  // 260 field packets without their pauses
    b.vm->reg->inm = STATE_INPUT_MODE_NUMBER;
    b.vm->reg->sa[0] = '\0';
    b.run(input_code(1, 1, type));
    // 260 digits against a capacity of 250: the extra ones are dropped and "#" still ends the
    // input. For the phone type the leading + counts too, which leaves room for 249 digits.
    keys(b, std::string(260, '7') + "#");
    EXPECT_TRUE(ended(b)) << type;
    EXPECT_EQ(strlen(b.vm->reg->sa), size_t(STATE_TEXT_MAX)) << type;
    EXPECT_EQ(b.vm->reg->sa[0], type == 5 ? '+' : '7');
  }
}

}  // namespace
