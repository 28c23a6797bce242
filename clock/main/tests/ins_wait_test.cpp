// The card and reader wait and the random check on the real interpreter:
// board packets to the simulated boards, FS83 units on ptys, a real
// database file.
#include <atomic>
#include <climits>
#include <thread>

#include "ins_fixture.h"
#include "clock_main.h"
#include "command_out.h"
#include "libquelt.h"
#include "platform/timebase.h"
#include "simreader.h"
#include "state_card.h"
#include "state_ins_wait.h"
#include "state_loader.h"
#include "state_regs.h"

namespace {

using core::Code;
using ins::Bench;
using ins::data_of;

// [TIMEOUT ms -> out] WAITC, then SETREG ay 1 / DELAY; out: SETREG ay 2 / DELAY.
Code wait_code(int p_timeout_ms = -1) {
  Code c;
  // Where TIMEOUT starts in the code, or -1 without one. A p_timeout_ms of 0 still adds the
  // instruction, which is how the tests reach TIMEOUT 0.
  int t = -1;
  if (p_timeout_ms >= 0) t = c.add("TIMEOUT", {p_timeout_ms, 0});
  c.add("WAITC");
  // DELAY clears cnew: keep it in cy.
  c.add("COPYREG", {STATE_REG_CY, STATE_REG_CNEW});
  // by tells how the wait ended: 1 when WAITC let the sequence go on, 2 when TIMEOUT jumped to
  // out. The long DELAY after each holds the sequence there, so the registers can be read.
  c.add("SETREG", {STATE_REG_BY, 1});
  c.add("DELAY", {1000000});
  int out = c.add("SETREG", {STATE_REG_BY, 2});
  c.add("DELAY", {1000000});
  // The jump target isn't known when TIMEOUT is added, so it goes in as 0 and is filled in here, 5
  // bytes after the start of the instruction.
  if (t >= 0) c.patch16(t + 5, out);
  return c;
}

// A fresh run of p_code (the DELAY that held the last result leaves _wait set).
void start(Bench& b, const Code& p_code) {
  b.vm->reg->_wait = 0;
  b.run(p_code);
}

// _wait alone is not enough, as DELAY sets it too; the instruction pointer must also still be on
// WAITC.
bool waiting(const Bench& b) { return b.vm->reg->_wait == 1 && b.vm->code[b.vm->ip] == OP_WAITC; }

// One simulated FS83 unit and the reader that talks to it, set as fpreader1. sim1 is a member, so
// its port exists before the constructor opens the reader. Declare it after the Bench: it is then
// destroyed first, and its destructor still writes to b.vm.
struct Units {
  simreader::Fs83 sim1{"/dev/ttyS0"};
  fp_reader* u1 = nullptr;
  Bench& b;
  explicit Units(Bench& p_b, int p_type = READER_TYPE_FS83 | READER_MODE_IDENTIFY) : b(p_b) {
    quelt_set_time_scale(0.05);
    u1 = quelt_init_reader(0, p_type, READER_ID_UNIT1, 0, 0, 0, 0);
    // gtest's ASSERT macros return from the function and can't be used in a constructor, hence
    // EXPECT.
    EXPECT_NE(u1, nullptr);
    b.vm->fpreader1 = u1;
  }
  ~Units() {
    // The vm lets go of the reader before it is freed.
    b.vm->fpreader1 = nullptr;
    free(u1);
    quelt_set_time_scale(1.0);
  }
  // Slices until the wait ends.
  bool until_end(int p_ms = 5000) {
    // Each poll runs one slice, so the interpreter advances only while this loops. The result is
    // false if WAITC is still waiting after p_ms.
    return testkit::wait_for([&] {
      b.slice();
      return !waiting(b);
    }, p_ms, 2);
  }
};

TEST(CardWait, FirstPassThenCardOrTimeOut) {
  Bench b;
  b.sim.add_board(100, 1);
  start(b, wait_code());
  EXPECT_EQ(b.last_hex(1), "FF 41 21 39 BD");
  EXPECT_TRUE(waiting(b));
  b.slice();
  EXPECT_TRUE(waiting(b));
  // The card comes in between two slices, and the next slice ends the wait with cnew 1 and the
  // reader number passed here in crid.
  state_process_new_card(b.vm, 1001, 1, STATE_DATA_TYPE_CARD);
  b.slice();
  EXPECT_EQ(b.vm->reg->by, 1);
  EXPECT_EQ(b.vm->reg->cy, 1);
  EXPECT_EQ(b.vm->reg->crid, 1);

  testkit::FakeClock clock(1700000000);
  for (int ms : {2000, 0}) {
    start(b, wait_code(ms));
    // One millisecond short of the 2000 ms limit, so the wait must still stand; the 2 ms added
    // next take it to 2001.
    clock.advance_ms(1999);
    b.slice();
    EXPECT_TRUE(waiting(b));
    clock.advance_ms(2);
    b.slice();
    if (ms == 0) {
      EXPECT_TRUE(waiting(b)) << "TIMEOUT 0 waits on";
      clock.advance_s(3600);
      b.slice();
      EXPECT_TRUE(waiting(b));
    } else {
      EXPECT_EQ(b.vm->reg->by, 2) << b.vm->ip << " " << b.vm->data->seq_timeout_check_s << " " << b.vm->data->seq_timeout_ms << " w" << b.vm->reg->_wait << " e" << b.vm->reg->err << " j" << b.vm->data->seq_timeout_jump;
    }
  }
}

TEST(CardWait, JobButtonWinsOnJobClocks) {
  Bench b;
  // Model 3 is the counter-example: the button leaves its wait alone, while on 6 and 7 it ends the
  // wait with crid 4.
  for (int model : {3, 6, 7}) {
    b.us->gd->DefaultModel = model;
    start(b, wait_code());
    b.vm->reg->jobbutton = 1;
    b.slice();
    if (model == 3) {
      EXPECT_TRUE(waiting(b));
      continue;
    }
    EXPECT_EQ(b.vm->reg->crid, 4) << model;
    EXPECT_EQ(b.vm->reg->cy, 1);
    EXPECT_EQ(b.vm->reg->by, 1);
  }
}

TEST(CardWait, DoorMasks) {
  Bench b;
  vm_registers_daughter_values_t* d = b.vm->dreg;
  // A door counts as open when its din bit differs from its dininvert bit and its limit is above
  // 0. For din 0, invert 7 and limits 1, 0, 1, all three bits differ but door 2 has no limit,
  // which leaves 5. A limit of -5 switches a door off just as 0 does.
  struct Case {
    int din, inv, l1, l2, l3, open;
  } cases[] = {
      {0x02, 0x02, 0, 1, 0, 0}, {0x00, 0x00, 0, 1, 0, 0}, {0x02, 0x00, 0, 1, 0, 2}, {0x00, 0x02, 0, 1, 0, 2},
      {0x07, 0x00, 1, 1, 1, 7}, {0x07, 0x00, 0, 0, 0, 0}, {0x07, 0x05, 1, 1, 1, 2}, {0x04, 0x00, 1, 1, -5, 0},
      {0x01, 0x00, 1, 0, 0, 1}, {0x00, 0x07, 1, 0, 1, 5},
  };
  for (const auto& k : cases) {
    d->din = k.din;
    d->dininvert = k.inv;
    d->door_timeout_ms[0] = k.l1;
    d->door_timeout_ms[1] = k.l2;
    d->door_timeout_ms[2] = k.l3;
    EXPECT_EQ(state_are_doors_open(b.vm), k.open) << k.din << " " << k.inv;
  }
}

TEST(CardWait, DoorDeadlineCarriesAndAlarmEndsTheWait) {
  Bench b;
  testkit::FakeClock clock(1700000000, 0);
  vm_t* vm = b.vm;
  // Deadline 10 s 900 ms on the monotonic helpers (their seconds start at 1).
  vm->dreg->door_timeout_ms[0] = 1000;
  vm->dreg->_dooropen = 1;
  vm->data->door_timeout_check_s[0] = 10;
  vm->data->door_timeout_check_ms[0] = 900;
  // The clock starts at 1 s, so 9899 ms bring it to 10 s 899 ms, one millisecond before the
  // deadline.
  clock.advance_ms(9899);  // 10 s 899 ms
  EXPECT_EQ(state_ins_check_door_timeout(vm, 1), 0);
  // At 11 s 100 ms the millisecond part, 100, is below the 900 of the deadline although the
  // deadline has passed, so the seconds must be compared first. Firing also clears the deadline.
  clock.advance_ms(201);  // 11 s 100 ms
  EXPECT_EQ(state_ins_check_door_timeout(vm, 1), 1);
  EXPECT_EQ(vm->data->door_timeout_check_s[0], 0);
  vm->dreg->_dooropen = 0;
  // A limit set at 9 s 500 ms of 1600 ms carries into the seconds.
  vm->dreg->_dooropen = 2;
  vm->dreg->door_timeout_ms[1] = 1600;
  clock.advance_ms(-1600);  // 9 s 500 ms
  state_ins_set_door_timeout(vm, 2);
  // 9 s 500 ms plus 1600 ms is 11 s 100 ms: the milliseconds must stay below 1000, with the rest
  // carried over.
  EXPECT_EQ(vm->data->door_timeout_check_s[1], 11);
  EXPECT_EQ(vm->data->door_timeout_check_ms[1], 100);
  // Door state set by hand above must be gone before the real wait below, which has to notice the
  // open door by itself.
  vm->dreg->_dooropen = 0;
  vm->data->door_timeout_check_s[1] = vm->data->door_timeout_check_ms[1] = 0;

  // Door 2 held open past 2000 ms ends the wait with cnew 0, err 0 and 105 = 1.
  vm->dreg->doorfeedback = 1;
  vm->dreg->door_timeout_ms[0] = 0;
  vm->dreg->door_timeout_ms[1] = 2000;
  vm->dreg->din = 0x02;
  start(b, wait_code(5000));
  // The first slice notes door 2 as open and starts its limit, so the 2000 ms count from here. The
  // wait's own 5000 ms are not up by then, which is why by is 1 and not 2.
  b.slice();
  EXPECT_EQ(vm->dreg->_dooropen, 2);
  clock.advance_ms(2000);
  b.slice();
  EXPECT_EQ(vm->reg->by, 1);
  EXPECT_EQ(vm->reg->cy, 0);
  EXPECT_EQ(vm->reg->err, 0);
  EXPECT_EQ(*state_ins_get_ireg(vm, STATE_REG_DOOROPEN2), 1);
  // Still open: the next wait ends at once; closed: the alarm clears.
  start(b, wait_code(5000));
  b.slice();
  EXPECT_EQ(vm->reg->by, 1);
  vm->dreg->din = 0;
  // No slice is needed for the alarm to clear: the first pass of WAITC in start() already sees the
  // door closed.
  start(b, wait_code(5000));
  EXPECT_EQ(*state_ins_get_ireg(vm, STATE_REG_DOOROPEN2), 0);
  b.slice();
  EXPECT_TRUE(waiting(b));
}

TEST(CardWait, InputModeSetsWhatTheUnitVerifies) {
  Bench b;
  Units u(b);
  // Modes 6 and 8 hand ax to the unit as it is, and 7 hands it over negated, 42 becoming -42.
  // These three also clear lcn, whose 9 is there to make that visible; modes 0 and 4 leave it and
  // set verifycard to 0.
  struct Case {
    int inm, ax, verify;
    bool lcn_cleared;
  } cases[] = {{6, 42, 42, true}, {8, 42, 42, true}, {7, 42, -42, true}, {0, 42, 0, false}, {4, 42, 0, false}};
  for (const auto& k : cases) {
    b.vm->reg->inm = k.inm;
    b.vm->xreg->ax = k.ax;
    b.vm->reg->lcn = 9;
    b.vm->dreg->verifyretriesf1 = 3;
    b.vm->dreg->minfpqf1 = 40;
    start(b, wait_code());
    EXPECT_EQ(u.u1->verifycard, k.verify) << k.inm;
    EXPECT_EQ(b.vm->reg->lcn, k.lcn_cleared ? 0u : 9u);
    EXPECT_EQ(u.u1->verifyretries, 3);
    EXPECT_EQ(u.u1->minfpq, 40);
  }
}

// The screen packet of a reader error: the last own-board packet with text.
const simboard::Packet* error_screen(const std::vector<simboard::Packet>& p_log) {
  // Searched from the newest packet back. The buzzer command is what picks the packet out, and
  // null means there was none. The result points into p_log, so the caller must keep that vector
  // alive while using it.
  for (auto it = p_log.rbegin(); it != p_log.rend(); ++it)
    if (it->address == 1 && it->has(COMMAND_BUZZER)) return &*it;
  return nullptr;
}

TEST(CardWait, ReaderCodesToScreenAndRow) {
  // Each case gives what the unit meets and what must come of it: err, whether a screen is sent,
  // and the type and dt1 of the clocking row. The two failures with a screen write a row of type
  // 62 with the reader code in dt1; the unknown finger writes type 58 and no screen.
  struct Case {
    const char* name;
    int type;
    int verify_card;  // ax with inm 6 when not 0
    std::function<void(simreader::Fs83&)> finger;
    int err;
    bool screen;
    int row_type;
    int dt1;
  } cases[] = {
      {"unknown, identifying", READER_TYPE_FS83 | READER_MODE_IDENTIFY, 0,
       [](simreader::Fs83& s) { s.place_unknown_finger(); }, 32, false, 58, 0},
      {"bad image", READER_TYPE_FS83 | READER_MODE_IDENTIFY, 0,
       [](simreader::Fs83& s) { s.place_bad_finger(); }, 35, true, 62, 35},
      {"time-out", READER_TYPE_FS83 | READER_MODE_IDENTIFY, 0,
       [](simreader::Fs83& s) {
         s.place_unknown_finger();
         s.next_status('P', -1);
       },
       -1, true, 62, -1},
  };
  for (const auto& k : cases) {
    Bench b;
    b.sim.add_board(100, 1);
    Units u(b, k.type);
    u.sim1.add_user(47, simreader::Fs83::print(47));  // an empty unit reports so
    b.vm->serial = 100;
    start(b, wait_code());
    // Cleared after the first pass, so that the log holds just what the finger leads to.
    b.sim.clear_log();
    k.finger(u.sim1);
    ASSERT_TRUE(u.until_end(20000)) << k.name;
    EXPECT_EQ(b.vm->reg->err, k.err) << k.name;
    EXPECT_EQ(b.vm->reg->by, 1) << k.name;
    EXPECT_EQ(b.vm->reg->crid, READER_ID_UNIT1);
    EXPECT_EQ(b.value("select count(*) from clocking where ty = " + std::to_string(k.row_type) +
                      " and dt1 = " + std::to_string(k.dt1)),
              1)
        << k.name;
    // Gives the simulated board time to receive what was sent. A case that expects no screen has
    // nothing to poll for, so a fixed pause is needed before the log is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<simboard::Packet> log = b.sim.master_packets();
    const simboard::Packet* s = error_screen(log);
    EXPECT_EQ(s != nullptr, k.screen) << k.name;
    if (s && k.screen) {
      SCOPED_TRACE(s->hex());
      std::string word = k.err == -1 ? "Reader time-out" : "";
      if (!word.empty()) {
        EXPECT_NE(data_of(*s, COMMAND_DISPLAY_TEXT).find(word), std::string::npos) << k.name;
      }
      // The length is given because the data starts with a zero byte; without it the string would
      // end there and be empty.
      EXPECT_EQ(data_of(*s, COMMAND_LED0), std::string("\x00\x1A\x00\x1A\x0A", 5));
      EXPECT_EQ(data_of(*s, COMMAND_LED1), std::string("\x00\x1A\x00\x1A\x0A", 5));
      EXPECT_EQ(data_of(*s, COMMAND_BUZZER), std::string("\x00\x34\x00\x00\x01", 5));
      EXPECT_EQ(b.us->gs->NoBroadcastDisplay[1], 4);
    }
  }
}

TEST(CardWait, VerificationRetriesThenNoMatch) {
  Bench b;
  b.sim.add_board(100, 1);
  Units u(b, READER_TYPE_FS83 | READER_MODE_IDENTIFY);
  // With one user stored, the unit answers that the finger doesn't match and not that it is empty.
  u.sim1.add_user(1001, simreader::Fs83::print(1001));
  b.vm->reg->inm = STATE_INPUT_MODE_VERIFY;
  b.vm->xreg->ax = 1001;
  b.vm->dreg->verifyretriesf1 = 2;
  start(b, wait_code(60000));
  // Read after the first pass has armed the 60 s limit; it is the base for the extension that each
  // retry adds.
  int32_t deadline = b.vm->data->seq_timeout_check_s;
  // Two retries allow three attempts: the first two failures keep the wait going and the third
  // ends it with err 32.
  for (int attempt = 1; attempt <= 3; attempt++) {
    b.sim.clear_log();
    // A new row of type 58 is the sign that the interpreter has handled this finger, so the loop
    // below compares against the count from before.
    size_t rows = size_t(b.value("select count(*) from clocking where ty = 58"));
    u.sim1.place_unknown_finger();
    ASSERT_TRUE(testkit::wait_for([&] {
      b.slice();
      return size_t(b.value("select count(*) from clocking where ty = 58")) > rows;
    }, 10000, 2)) << attempt;
    u.sim1.lift_finger();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<simboard::Packet> log = b.sim.master_packets();
    const simboard::Packet* s = error_screen(log);
    if (attempt < 3) {
      EXPECT_TRUE(waiting(b)) << attempt;
      EXPECT_EQ(b.vm->reg->err, 0);
      // Each failed attempt moves the deadline by 3 s, so it stands 3 s later after the first and
      // 6 s later after the second.
      EXPECT_EQ(b.vm->data->seq_timeout_check_s, deadline + 3 * attempt);
      ASSERT_NE(s, nullptr);
      // The retry signal differs from the error screen of the test above: other buzzer data and no
      // LED0.
      EXPECT_EQ(data_of(*s, COMMAND_BUZZER), std::string("\x00\x1A\x00\x00\x01", 5));
      EXPECT_FALSE(s->has(COMMAND_LED0));
      EXPECT_EQ(u.u1->verifycard, 1001);
    } else {
      // One more slice, since the row can be written before the wait itself ends.
      b.slice();
      EXPECT_FALSE(waiting(b));
      EXPECT_EQ(b.vm->reg->err, 32);
      EXPECT_EQ(b.vm->reg->by, 1);
      EXPECT_EQ(s, nullptr) << "the last failure shows nothing itself";
    }
  }
  EXPECT_EQ(b.value("select count(*) from clocking where ty = 58"), 3);
}

TEST(CardWait, RetryLeavesADisarmedDeadlineOff) {
  Bench b;
  b.sim.add_board(100, 1);
  Units u(b, READER_TYPE_FS83 | READER_MODE_IDENTIFY);
  b.vm->reg->inm = STATE_INPUT_MODE_VERIFY;
  b.vm->xreg->ax = 1001;
  b.vm->dreg->verifyretriesf1 = 1;
  u.sim1.add_user(1001, simreader::Fs83::print(1001));
  // TIMEOUT 0 leaves the deadline at 0, which means off. If the retry added its 3 s to that, the
  // result would be an armed deadline long past, and the wait would time out at once.
  start(b, wait_code(0));
  u.sim1.place_unknown_finger();
  ASSERT_TRUE(testkit::wait_for([&] {
    b.slice();
    return b.value("select count(*) from clocking where ty = 58") == 1;
  }, 10000, 2));
  EXPECT_TRUE(waiting(b));
  EXPECT_EQ(b.vm->data->seq_timeout_check_s, 0);
}

TEST(CardWait, EmptyUnitIsClearedAndReloadedWhileAllBoardsWait) {
  Bench b;
  b.sim.add_board(100, 1);
  b.sim.add_board(200, 2);
  Units u(b);
  start(b, wait_code());
  b.sim.clear_log();
  u.sim1.place_unknown_finger();  // a unit without users answers "empty"
  ASSERT_TRUE(testkit::wait_for([&] {
    b.slice();
    return u.sim1.count('E') >= 1;
  }, 10000, 2));
  EXPECT_EQ(b.vm->reg->err, 48);
  // Collects the command codes of the packets to address 0, the broadcast address. They are joined
  // into one string so that a single search checks both that they are there and that they follow
  // one another without a gap.
  auto log = b.sent(4);
  std::vector<std::string> broadcast;
  for (const auto& p : log)
    if (p.address == 0)
      for (const auto& c : p.commands) broadcast.push_back(std::to_string(c.code));
  // Broadcasts on, the four lines with their hold, no idle fall-back, then allowed again.
  std::string joined;
  for (const auto& s : broadcast) joined += s + " ";
  EXPECT_NE(joined.find("49 65 65 65 65 49 59 58"), std::string::npos) << joined;
  EXPECT_EQ(b.value("select count(*) from clocking where ty = 62 and dt1 = 48"), 1);
}

TEST(CardWait, StockBarcodeEndsTheWaitWithItsText) {
  Bench b;
  simreader::Barcode sim("/dev/ttyS0");
  fp_reader* u = quelt_init_reader(0, READER_TYPE_BARCODE_STOCK_38400, READER_ID_UNIT1, 0, 0, 0, 0);
  ASSERT_NE(u, nullptr);
  b.vm->fpreader1 = u;
  start(b, wait_code());
  // The carriage return ends the code and is not part of the text in dts. The row keeps the full
  // text in dt2 and 1234 in cn.
  sim.write_code("AB-1234\r");
  ASSERT_TRUE(testkit::wait_for([&] {
    b.slice();
    return !waiting(b);
  }, 5000, 2));
  EXPECT_EQ(b.vm->reg->clty, 108);
  EXPECT_STREQ(b.vm->reg->dts, "AB-1234");
  EXPECT_EQ(b.vm->reg->cy, 1);
  EXPECT_EQ(b.value("select count(*) from clocking where ty = 108 and dt2 = 'AB-1234' and cn = 1234"), 1);
  EXPECT_EQ(b.vm->reg->cic, 0) << "no card lookup";
  b.vm->fpreader1 = nullptr;
  free(u);
}

TEST(CardWait, ResetCardSetting) {
  // Unset gives the built-in card, but text that isn't a plain number gives 0 and not that
  // default. 4294967295 is the largest 32-bit value and passes, one more gives 0. The minus sign
  // and the leading space, which strtoul would accept, are refused too.
  struct Case {
    const char* env;
    uint32_t card;
  } cases[] = {{nullptr, 3168813u}, {"0", 0}, {"1234", 1234}, {"4294967295", 4294967295u},
               {"12x", 0}, {"-5", 0}, {"", 0}, {"4294967296", 0}, {" 5", 0}};
  for (const auto& k : cases) {
    if (k.env) setenv(STATE_READER_RESET_CARD_ENV, k.env, 1);
    else unsetenv(STATE_READER_RESET_CARD_ENV);
    // The setting is cached, so a change of the environment has no effect until it is reloaded.
    // The same pair after the loop brings back the default card, which the next test uses.
    state_reader_reset_card_reload();
    EXPECT_EQ(state_reader_reset_card(), k.card) << (k.env ? k.env : "(unset)");
  }
  unsetenv(STATE_READER_RESET_CARD_ENV);
  state_reader_reset_card_reload();
}

TEST(CardWait, ResetCardCyclesReaderPowerAndStillReachesTheSequence) {
  Bench b;
  clock_set_time_scale(0.05);
  std::string value = "/sys/class/gpio/pioC29/value";
  b.root.write_file(value, "1\n");
  std::atomic<bool> stop{false};
  // Needs no lock: the watching thread alone writes it, and the test reads it after join().
  std::vector<char> seen;
  std::thread watch([&] {
    while (!stop) {
      std::string v = b.root.read_file(value);
      // Keeps the first character each time it changes. An empty read, which can happen while the
      // file is being rewritten, is skipped.
      if (!v.empty() && (seen.empty() || seen.back() != v[0])) seen.push_back(v[0]);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  start(b, wait_code());
  state_process_new_card(b.vm, 3168813u, 2, STATE_DATA_TYPE_CARD);
  b.slice();
  stop = true;
  watch.join();
  clock_set_time_scale(1.0);
  // From 1 to 0 and back twice, so the power was cycled two times and ended on.
  EXPECT_EQ(std::string(seen.begin(), seen.end()), "1010" "1");
  EXPECT_EQ(b.vm->reg->by, 1);
  EXPECT_EQ(b.vm->reg->lcn, 3168813u);
  EXPECT_EQ(b.vm->reg->cy, 1);
}

Code random_code() {
  Code c;
  c.add("RANDOMCHECK");
  c.add("EXITSEQ");
  return c;
}

TEST(RandomCheck, PicksAndRelays) {
  Bench b;
  vm_t* vm = b.vm;
  // A fixed seed makes the picks repeatable with the same C library, so the bounds on the share
  // don't fail by chance from run to run.
  srand(7);
  vm->reg->lcn = 555;
  vm->dreg->checktime = 600;
  // lo and hi bound the share of runs that pick. 0 of 10 must not pick once, 10 of 10 and the
  // excess 12 of 10 must pick in each run, and for 1 of 10 between 300 and 500 picks in 2000 pass.
  struct Case {
    int rc, total, runs;
    double lo, hi;
  } cases[] = {{0, 10, 200, 0.0, 0.0}, {10, 10, 200, 1.0, 1.0}, {12, 10, 200, 1.0, 1.0}, {1, 10, 2000, 0.15, 0.25}};
  for (const auto& k : cases) {
    vm->dreg->randomcheck = k.rc;
    vm->dreg->randomchecktotal = k.total;
    int picked = 0;
    for (int i = 0; i < k.runs; i++) {
      b.run(random_code());
      picked += vm->reg->rchk;
    }
    double share = double(picked) / k.runs;
    EXPECT_GE(share, k.lo) << k.rc << "/" << k.total;
    EXPECT_LE(share, k.hi) << k.rc << "/" << k.total;
  }
  // A pick sets the relays and the reader's relay time, and marks its rules for reload.
  vm->dreg->randomcheck = vm->dreg->randomchecktotal = 1;
  vm->dreg->rcrelay = 4;
  vm->dreg->rcrelayms = 2000;
  vm->reg->crid = 1;
  // Set to 1 so that the 0 found afterwards can only come from the pick, which has overwritten
  // rdel (500 becomes 2000) and so needs the rules loaded again.
  vm->rreg[1]->loaded = 1;
  vm->rreg[1]->rdel = 500;
  b.run(random_code());
  EXPECT_EQ(vm->reg->rchk, 1);
  EXPECT_EQ(vm->reg->nrbi, 4);
  EXPECT_EQ(vm->rreg[1]->rdel, 2000);
  EXPECT_EQ(vm->rreg[1]->loaded, 0);
  // With crid 9 the check must still run through and report its pick.
  vm->reg->crid = 9;
  b.run(random_code());
  EXPECT_EQ(vm->reg->rchk, 1);
  // The search's relays go out with DRELAYB.
  b.sim.add_board(100, 1);
  vm->reg->crid = 1;
  Code c;
  c.add("RANDOMCHECK");
  c.add("DNEW", {0});
  c.add("DRELAYB");
  c.add("DSEND");
  c.add("EXITSEQ");
  b.run(c);
  // 07 D0 is 2000, the rcrelayms set above, so the packet carries the time of the search.
  EXPECT_EQ(b.last_hex(1), "FF 41 21 51 05 07 D0 00 00 01 00");
}

TEST(RandomCheck, RecentSearchOfTheSameCardIsNotRepeated) {
  Bench b;
  vm_t* vm = b.vm;
  // 1 of 1 picks each time, so an rchk of 0 below can only mean that the recent search held the
  // pick back.
  vm->dreg->randomcheck = vm->dreg->randomchecktotal = 1;
  vm->dreg->checktime = 600;
  long long now = (long long)timebase_now();
  // Card 555 (no system number) was searched a minute ago; card 556 was not.
  // Clocking rows keep the stored card number, not the number read.
  b.sql("insert into clocking (t, ty, cn, scn, tstamp) values (0, 64, 555, '', " + std::to_string(now - 60) + ");");
  snprintf(vm->reg->scn, sizeof vm->reg->scn, "%s", "");
  vm->reg->lcn = 1555;
  vm->reg->icn = 555;
  b.run(random_code());
  EXPECT_EQ(vm->reg->rchk, 0);
  vm->reg->icn = 556;
  b.run(random_code());
  EXPECT_EQ(vm->reg->rchk, 1);
  // By system number when the card has one.
  b.sql("insert into clocking (t, ty, cn, scn, tstamp) values (0, 64, 0, 'S9', " + std::to_string(now - 60) + ");");
  snprintf(vm->reg->scn, sizeof vm->reg->scn, "%s", "S9");
  // This row has cn 0 and icn is still 556, so nothing but the system number S9 can match it.
  b.run(random_code());
  EXPECT_EQ(vm->reg->rchk, 0);
  // The search was 60 s ago: inside the 600 s used so far, but outside 30 s, so the card may be
  // picked again.
  vm->dreg->checktime = 30;
  b.run(random_code());
  EXPECT_EQ(vm->reg->rchk, 1);
}

}  // namespace
