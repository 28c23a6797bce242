// The instruction handlers on the real interpreter: board machine 1 runs
// byte code whose packets go out on the bus pty to simulated boards; a real
// database file and a language word file under the temporary root.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_rig.h"
#include "core_code.h"
#include "libvindle.h"
#include "state_ins_register.h"
#include "state_interp.h"
#include "testkit/testkit.h"
#include "words.h"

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
