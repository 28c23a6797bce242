// Fixtures of the instruction handlers on the real interpreter over a real
// database file under a temporary root.  Ins: a state tree with every
// instruction group registered, byte code on board machine 1.  Bench: the
// same with the bus pty read by simulated boards and a language word file.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_rig.h"
#include "clocking_writer.h"
#include "core_code.h"
#include "libvindle.h"
#include "platform/signals.h"
#include "state_ins_register.h"
#include "state_interp.h"
#include "testkit/testkit.h"
#include "words.h"

namespace ins {

using core::Code;

struct Ins : core::Tree {
  testkit::TempRoot root;
  std::string path;

  explicit Ins(bool p_database = true) {
    state_ins_register_all();
    gSignalCustom00Count = 0;
    root.write_file("/usr/local/bin/english.lang", "2 ?\n300 None\n");
    words_init();
    words_load("english", 0);
    if (p_database) {
      path = root.create_database("/var/local/data/varnclock.db");
      EXPECT_EQ(vindle_db_init(&us->gd->db, path.c_str()), 0);
    }
  }
  ~Ins() {
    // The writer is process-wide and keeps the handle it started with.
    clocking_writer_stop(-1);
    if (us->gd->db) vindle_db_kill(&us->gd->db);
    gSignalCustom00Count = 0;
  }
  // Runs one instruction (then EXITSEQ) in one slice.
  void one(const char* p_mnemonic, std::initializer_list<long long> p_ints = {},
           const std::string& p_text = "") {
    Code c;
    c.add(p_mnemonic, p_ints, p_text);
    c.add("EXITSEQ");
    run(c);
  }
  // Loads one instruction and calls its handler once: ip shows the advance.
  int32_t step(const char* p_mnemonic, std::initializer_list<long long> p_ints = {}) {
    Code c;
    c.add(p_mnemonic, p_ints);
    c.add("NOOP");
    load(c);
    vm->ip = 0;
    state_get_handler(c.bytes[0])(vm);
    return vm->ip;
  }
  testkit::Db db() const { return testkit::Db(path); }
  vm_xregisters_t* x() const { return vm->xreg; }
};

}  // namespace ins

namespace ins {

inline const char* kWords =
    "2 ?\n3 Unknown card\n6 Refused\n33 Please wait\n43 Key hint\n44 Number hint\n45 Yes\n46 No\n"
    "67 Dir:\n68 Area:\n69 Text:\n91 Not assigned\n150 IP:\n151 Mask:\n152 Bcast:\n153 Gw:\n154 DNS:\n"
    "155 Web:\n157 Line:\n158 Seq:\n160 No finger unit\n199 Link:\n200 State:\n201 Sig:\n202 Mode:\n"
    "208 Data on\n198 Data off\n218 Processing\n219 Please wait\n300 No error\n314 Invalid value\n"
    "337 Reader time-out\n";

struct Bench : BusRig {
  vm_t* vm = nullptr;
  std::string dbpath;

  explicit Bench(bool p_db = true) {
    state_ins_register_all();
    root.write_file("/usr/local/bin/english.lang", kWords);
    root.write_file("/var/sqllog/.keep", "");
    words_init();
    words_load("english", 3);
    us->gd->DateFormat = 6;
    us->gd->DefaultModel = 3;
    snprintf(us->gd->language, sizeof us->gd->language, "english");
    if (p_db) {
      dbpath = root.create_database("/var/local/data/varnclock.db");
      EXPECT_EQ(vindle_db_init(&us->gd->db, dbpath.c_str()), 0);
    }
    vm = us->dvm[1];
    screen(20, 4);
  }
  ~Bench() {
    // The writer is process-wide and keeps the handle it started with.
    clocking_writer_stop(-1);
    if (us->gd->db) vindle_db_kill(&us->gd->db);
  }

  void screen(int p_width, int p_height) {
    for (int a = 1; a <= 4; ++a) {
      us->dvm[a]->dreg->lcdtx = p_width;
      us->dvm[a]->dreg->lcdty = p_height;
    }
  }
  void sql(const std::string& p_sql) const { testkit::Db(dbpath).exec(p_sql); }
  long long value(const std::string& p_sql) const { return testkit::Db(dbpath).int64(p_sql); }
  std::string text(const std::string& p_sql) const { return testkit::Db(dbpath).text(p_sql); }

  void load(const core::Code& p_code, vm_t* p_vm = nullptr) {
    vm_t* v = p_vm ? p_vm : vm;
    ASSERT_EQ(state_set_code(v, p_code.bytes.data(), int32_t(p_code.bytes.size())), 0);
  }
  // One slice of the machine.
  void slice(vm_t* p_vm = nullptr) { state_run_code(p_vm ? p_vm : vm, 0); }
  void run(const core::Code& p_code, vm_t* p_vm = nullptr) {
    load(p_code, p_vm);
    slice(p_vm);
  }
  // Master packets seen so far, after waiting for at least p_n.
  std::vector<simboard::Packet> sent(size_t p_n) { return master_packets(p_n, 3000); }
  std::string last_hex(size_t p_n) {
    auto p = sent(p_n);
    return p.size() >= p_n ? p[p_n - 1].hex() : std::string("(none)");
  }
};

// The data of the first command p_code of a packet, as text.
inline std::string data_of(const simboard::Packet& p_packet, uint8_t p_code, size_t p_nth = 0) {
  for (const auto& c : p_packet.commands)
    if (c.code == p_code && p_nth-- == 0) return std::string(c.data.begin(), c.data.end());
  return "(absent)";
}

}  // namespace ins
