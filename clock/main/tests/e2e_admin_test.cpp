// The real clock program under a temporary root running stored sequences of
// the administration instructions against simulated boards, a simulated
// modem, stand-in system programs and a stick directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_rig.h"
#include "settings_fixture.h"
#include "simmodem.h"

namespace {

using e2e::Rig;

// A sequence that runs p_body once (a row in regs marks it done), records
// the registers and idles.
std::string once(const std::string& p_body) {
  // Register 54 is the scratch text for both SQL statements and is cleared before each, since
  // STRCATC and STRCATR append. IF goes on when the count in register 41 is 0 and otherwise jumps
  // to idle. Registers 25, 29, 31, 34 and 18 are stored in that order as ax, ex, gx, jx and err.
  // The final loop returns to idle, not top, so the row matters when the sequence is started
  // afresh.
  return "top:\n"
         "  CLRREG 54\n"
         "  STRCATC 54 \"select count(*) from regs;\"\n"
         "  SQLSTR 41 54\n"
         "  IF == 41 0 idle\n" +
         p_body +
         "  CLRREG 54\n"
         "  STRCATC 54 \"insert into regs values (\"\n"
         "  STRCATR 54 25\n  STRCATC 54 \", \"\n"
         "  STRCATR 54 29\n  STRCATC 54 \", \"\n"
         "  STRCATR 54 31\n  STRCATC 54 \", \"\n"
         "  STRCATR 54 34\n  STRCATC 54 \", \"\n"
         "  STRCATR 54 18\n  STRCATC 54 \");\"\n"
         "  SQLSTR 42 54\n"
         "idle:\n"
         "  DELAY 5000\n"
         "  JUMPA idle\n";
}

struct AdminRig : Rig {
  int board = -1;
  explicit AdminRig(const std::string& p_body) {
    testkit::Db db(dbpath);
    db.exec("create table regs (ax, ex, gx, jx, err);");
    db.exec("insert into _daughterinfo (serial, addr, rcode) values (100, 1, 1);");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db.db, "update seq set source = ? where id = 10;", -1, &st, nullptr);
    std::string text = once(p_body);
    // Bound as a parameter because the source may hold single quotes, as the SENDMAIL body does,
    // which would end an SQL literal.
    sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_finalize(st);
    board = bus->add_board(100, 1);
  }
  // The row is inserted after the body, so its presence means that the body's instructions have
  // finished.
  bool ran() { return wait_for([&] { return value("select count(*) from regs") == 1; }, 20000); }
  long long reg(const char* p_name) const {
    return value(std::string("select ") + p_name + " from regs");
  }
};

TEST(AdminE2E, SetipWritesTheInterfacesFiles) {
  // Registers 25 to 28 carry the four parts of the new address, 10.0.0.5.
  AdminRig rig("  SETREG 30 2\n  SETREG 25 10\n  SETREG 26 0\n  SETREG 27 0\n  SETREG 28 5\n  SETIP\n");
  testkit::NetPrograms net(rig.root);
  net.ifconfig("eth0      Link encap:Ethernet\n          inet addr:192.168.1.20  Bcast:192.168.1.255  "
               "Mask:255.255.255.0\n");
  net.routes("");
  const std::string before = "iface eth0 inet static\n\taddress 192.168.1.20\n\tnetmask 255.255.255.0\n"
                             "\tbroadcast 192.168.1.255\n";
  rig.root.write_file("/etc/network/interfaces", before);
  rig.start();
  ASSERT_TRUE(rig.ran());
  const std::string want = "iface eth0 inet static\n  address 10.0.0.5\n\tnetmask 255.255.255.0\n"
                           "  broadcast 10.0.0.255\n";
  EXPECT_EQ(rig.root.read_file("/etc/network/interfaces"), want);
  EXPECT_EQ(rig.root.read_file("/etc/network/interfaces.backup"), before);
  EXPECT_EQ(rig.root.read_file("/var/local/data/interfaces"), want);
  EXPECT_EQ(rig.reg("ex"), 1);
  // The body had set this register to 10, so the 0 was put there by SETIP.
  EXPECT_EQ(rig.reg("ax"), 0);
  EXPECT_EQ(rig.stop(), 0);
}

TEST(AdminE2E, SettzLinksStoresAndRestarts) {
  AdminRig rig("  SETREG 25 1000\n  SetTZ\n");
  testkit::Db(rig.dbpath).exec("update thisdev set tz_current = 'Europe/London', tz_new = '';");
  fixture::copy_zone(rig.root, "Africa/Johannesburg");
  rig.root.write_file("/usr/local/bin/setphptimezone.sh", "#!/bin/sh\nexit 0\n", 0755);
  rig.start();
  ASSERT_TRUE(rig.ran());
  // No stop() here: the program must end by itself and hand over to the reboot script.
  EXPECT_EQ(rig.wait_exit(20000), 0);
  EXPECT_TRUE(rig.root.exists("/usr/local/bin/reboot.sh.ran"));
  char target[512] = {0};
  // readlink adds no terminator; the zeroed buffer and the byte held back keep target a valid
  // string.
  ASSERT_GT(readlink(rig.root.path("/etc/localtime").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), rig.root.path("/usr/share/zoneinfo/Africa/Johannesburg"));
  EXPECT_EQ(testkit::Db(rig.dbpath).text("select tz_current from thisdev"), "Africa/Johannesburg");
  EXPECT_EQ(rig.reg("err"), 0);
}

TEST(AdminE2E, RebootTwoTellsTheBoardsAndShutsDown) {
  // This test does not wait for the regs row, as the shutdown may end the program before the
  // sequence gets to the insert.
  AdminRig rig("  REBOOT 2\n");
  rig.start();
  EXPECT_EQ(rig.wait_exit(30000), 0);
  EXPECT_TRUE(rig.root.exists("/usr/local/bin/shutdown.sh.ran"));
  EXPECT_FALSE(rig.root.exists("/usr/local/bin/reboot.sh.ran"));
  bool sent = false;
  // The same five bytes that --reboot sends to all boards. Only the start of a packet is compared,
  // and the size check keeps begin() + 5 in range.
  const std::vector<uint8_t> want = {0xFF, 0x40, 0x21, 0x35, 0x34};
  for (const auto& p : rig.bus->master_packets())
    sent = sent || (p.bytes.size() >= 5 && std::vector<uint8_t>(p.bytes.begin(), p.bytes.begin() + 5) == want);
  EXPECT_TRUE(sent);
}

TEST(AdminE2E, UsbImportAndExport) {
  AdminRig rig("  USBIE\n");
  std::string mnt = rig.root.path("/mnt/1");
  mkdir(mnt.c_str(), 0755);
  rig.root.stand_in("umount", "exit 0\n");
  // Prints a mount table line that names the temporary directory, so the program takes it for a
  // mounted stick.
  rig.root.stand_in("mount", "echo '/dev/sda1 on " + mnt + " type vfat (rw)'\n");
  rig.root.write_file("/usr/local/bin/mount_usb", "#!/bin/sh\nexit 0\n", 0755);
  rig.root.write_file("/mnt/1/clock4321.sql", "insert into area (id, desc) values (55, 'Stick');\n");
  rig.start();
  ASSERT_TRUE(rig.ran());
  EXPECT_EQ(rig.reg("err"), 0);
  EXPECT_EQ(rig.value("select count(*) from area where id = 55"), 1);
  for (const char* f : {"clock4321.db.bak", "clock4321.sql", "clock4321.sql.done", "clock.db", "clock4321.db"})
    EXPECT_TRUE(rig.root.exists(std::string("/mnt/1/") + f)) << f;
  // The import file is left empty, so its statements are not there to run a second time.
  EXPECT_EQ(rig.root.read_file("/mnt/1/clock4321.sql"), "");
  // The two copies show the order: the .bak lacks area 55 and was taken before the import, while
  // the .db has it and was written afterwards.
  EXPECT_EQ(testkit::Db(mnt + "/clock4321.db").int64("select count(*) from area where id = 55"), 1);
  EXPECT_EQ(testkit::Db(mnt + "/clock4321.db.bak").int64("select count(*) from area where id = 55"), 0);
  EXPECT_EQ(rig.stop(), 0);
}

TEST(AdminE2E, ModemTestStoresSignalAndMode) {
  AdminRig rig("  MODEMTEST 0\n  MODEMTEST 1\n  MODEMTEST 2\n");
  // Both values start at -1, so the 24 and 2 checked below must have come from the simulated
  // modem.
  testkit::Db(rig.dbpath).exec("update thisdev set modemtype = 1, modemsignal = -1, modemmode = -1;");
  simmodem::Modem modem;
  modem.set_signal(24);
  modem.set_mode(2);
  // Set only around start(): the program inherits the shorter modem timing, and later tests in
  // this process do not.
  setenv("ATTN_GSM_TIME_SCALE", "0.1", 1);
  long long before = time(nullptr);
  rig.start();
  unsetenv("ATTN_GSM_TIME_SCALE");
  ASSERT_TRUE(rig.ran());
  EXPECT_EQ(rig.value("select modemsignal from thisdev"), 24);
  EXPECT_EQ(rig.value("select modemmode from thisdev"), 2);
  EXPECT_GE(rig.value("select modemstime from thisdev"), before);
  EXPECT_EQ(rig.reg("jx"), 0);
  std::vector<std::string> cmds = modem.commands();
  // The exact list also proves that the three MODEMTEST steps send nothing else: AT+CSQ asks for
  // the signal quality and AT+COPS? for the network selection.
  EXPECT_EQ(cmds, (std::vector<std::string>{"AT", "ATE0", "AT+CSQ", "AT+COPS?"}));
  EXPECT_EQ(modem.baud(), 115200);
  EXPECT_EQ(rig.stop(), 0);
}

TEST(AdminE2E, SendmailReachesTheScriptByteForByte) {
  AdminRig rig("  STRCATC 55 \"ops@example.com\"\n"
               "  STRCATC 56 \"Door \\\"A\\\" $HOME `id` 'x'; echo hi\"\n"
               "  STRCATC 57 \"two\\nlines \\\\ $((1+1))\"\n"
               "  SENDMAIL 55 56 57 58\n");
  // Writes a zero byte after each argument, so the argument boundaries can be checked even where a
  // text contains spaces or a line break.
  rig.root.write_file("/usr/local/bin/email.sh",
                      "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + rig.root.path("/mail.args") + "'\n", 0755);
  rig.start();
  ASSERT_TRUE(rig.ran());
  const std::string want = std::string("ops@example.com") + '\0' + "Door \"A\" $HOME `id` 'x'; echo hi" +
                           '\0' + "two\nlines \\ $((1+1))" + '\0' + '\0';
  EXPECT_EQ(rig.root.read_file("/mail.args"), want);
  EXPECT_EQ(rig.stop(), 0);
}

}  // namespace
