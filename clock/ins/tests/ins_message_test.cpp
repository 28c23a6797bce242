// The message catalogue against the simulated boards: item texts, their
// layout by width and justification, and the event items' records.
#include <climits>
#include <filesystem>

#include "command_out.h"
#include "ins_fixture.h"
#include "libquelt.h"
#include "simreader.h"
#include "state_ins_message.h"
#include "state_regs.h"

namespace {

using core::Code;
using ins::Bench;
using ins::data_of;

// The text command data of one MESSAGEB.
std::string line_of(Bench& b, int p_item, int p_just = 0, int p_line = 1) {
  // Runs one MESSAGEB in a packet of its own. The result starts with the position byte and the
  // blanks byte, followed by the text. "(nothing sent)" means no packet went out, while "(absent)"
  // in the tables below means a packet without this text command.
  b.sim.clear_log();
  Code c;
  c.add("DNEW", {0});
  c.add("MESSAGEB", {p_line, p_item, p_just});
  c.add("DSEND");
  c.add("EXITSEQ");
  b.run(c);
  auto p = b.sent(1);
  if (p.empty()) return "(nothing sent)";
  return data_of(p[0], COMMAND_DISPLAY_TEXT);
}

// Builds the expected command data. The blanks byte is 0x20 plus the number of blanks that follow
// the text, so 0x20 itself means none.
std::string d(uint8_t p_pos, uint8_t p_blanks, const std::string& p_text) {
  return std::string(1, char(p_pos)) + char(p_blanks) + p_text;
}

// Line 1, left justified on a display p_width wide.
std::string left(const std::string& p_text, int p_width = 20) {
  // The rest of the width goes into the blanks byte: "abcde" at width 20 gives 0x20 + 15 = 0x2F.
  // The text must not be longer than p_width, or the byte drops below 0x20.
  return d(0x21, uint8_t(0x20 + p_width - int(p_text.size())), p_text);
}

TEST(MessageCatalogue, ItemsByWidthAndJustification) {
  Bench b;
  vm_registers_t* r = b.vm->reg;
  vm_xregisters_t* x = b.vm->xreg;
  // The largest 32-bit value shows that the number is printed unsigned; as a signed one it would
  // read -1.
  r->lcn = 4294967295u;
  snprintf(r->sa, sizeof r->sa, "abcde");
  snprintf(r->sb, sizeof r->sb, "%s", std::string(250, 'b').c_str());
  snprintf(r->naas, sizeof r->naas, "North");
  snprintf(r->ntds, sizeof r->ntds, "IN");
  // The extremes give the longest numbers. Item -15 prints 11 characters, a dot and then just 8
  // digits of bx, because the joined text is cut at 20.
  x->ax = INT_MIN;
  x->bx = INT_MAX;
  x->cx = -1;
  x->dx = 12;
  r->cseq = -180;
  // Right justification puts the blanks into the text itself: 15 of them before "abcde", with a
  // blanks byte of 0x20. Centring halves the 15 spare columns, rounding down in front: 7 blanks in
  // the text and 8 in the blanks byte, 0x28.
  struct Case {
    int item, width, just;
    std::string want;
  } cases[] = {
      {-1, 20, 0, left("4294967295")},
      {-27, 20, 0, left("abcde")},
      {-27, 20, 2, d(0x21, 0x20, std::string(15, ' ') + "abcde")},
      {-27, 20, 1, d(0x21, 0x28, std::string(7, ' ') + "abcde")},
      {-28, 20, 1, d(0x21, 0x20, std::string(20, 'b'))},
      {-28, 16, 0, d(0x21, 0x20, std::string(16, 'b'))},
      {-15, 20, 0, left("-2147483648.21474836")},
      {-56, 20, 0, left("2147483647:bbbbbbbbb")},
      {-34, 20, 0, left("Area:North")},
      {-39, 20, 0, left("Seq:-180")},
      {-46, 20, 0, left("Please wait")},
      {-1015, 20, 0, left("Number hint")},
      {-6, 16, 0, left("?", 16)},
      {5, 20, 0, "(absent)"},
      {-59, 20, 0, "(absent)"},
  };
  for (const auto& k : cases) {
    // The width decides where a text is cut and how many blanks follow, so the display is set
    // before the line is built.
    b.screen(k.width, 4);
    EXPECT_EQ(line_of(b, k.item, k.just), k.want) << k.item << " w" << k.width << " j" << k.just;
  }
  // The same item number gives another text once edition is 268, so the choice is made when the
  // item is shown.
  b.vm->dreg->edition = 268;
  EXPECT_EQ(line_of(b, -1015), left("Key hint"));
}

TEST(MessageCatalogue, ErrorTextRule) {
  Bench b;
  struct Case {
    int err;
    std::string text;
  } cases[] = {{14, "Invalid value"}, {-1, "Reader time-out"}, {0, "No error"}, {-7, "?"}, {200, "?"}};
  // Numbers without a text, here -7 and 200, give "?". Showing item -33 also leaves the text in
  // err1, which is checked before state_ins_seterr writes that register again.
  for (const auto& k : cases) {
    b.vm->reg->err = k.err;
    std::string want = d(0x21, char(0x20 + 20 - k.text.size()), k.text);
    EXPECT_EQ(line_of(b, -33), want) << k.err;
    EXPECT_STREQ(b.vm->reg->err1, k.text.c_str());
    state_ins_seterr(b.vm, k.err);
    EXPECT_STREQ(b.vm->reg->err1, k.text.c_str()) << "the error register follows the same rule";
  }
}

TEST(MessageCatalogue, AreaAndDirectionLine) {
  Bench b;
  vm_registers_t* r = b.vm->reg;
  r->crid = 1;
  snprintf(r->naas, sizeof r->naas, "A very long area name");
  snprintf(r->ntds, sizeof r->ntds, "OUT");
  // With dda set, the area name shares the line with the direction. "OUT" and one blank take 4 of
  // the 20 columns, so the name is cut to 16 characters.
  b.vm->rreg[1]->dda = 1;
  EXPECT_EQ(line_of(b, -5), left("A very long area OUT"));
  // Without dda the area is left out and the direction stands at the right edge, behind 17 blanks.
  b.vm->rreg[1]->dda = 0;
  EXPECT_EQ(line_of(b, -5), d(0x21, 0x20, std::string(17, ' ') + "OUT"));
  // A direction text wider than the display cannot be placed, so the packet gets no text command
  // for the line.
  snprintf(r->ntds, sizeof r->ntds, "%s", std::string(21, 'X').c_str());
  EXPECT_EQ(line_of(b, -5), "(absent)");
}

TEST(MessageCatalogue, ModemSignalAndModeReadRegistersOrSettings) {
  Bench b;
  // A jx other than 0 makes the items read the registers: hx is the signal and ix the mode. Signal
  // 10 becomes -113 + 2 * 10 = -93 dBm.
  b.vm->xreg->jx = 1;
  b.vm->xreg->hx = 10;
  b.vm->xreg->ix = 4;
  EXPECT_EQ(line_of(b, -47), left("Sig:|||   -93dBm"));
  EXPECT_EQ(line_of(b, -48), left("Mode:(4) EDGE"));
  EXPECT_EQ(b.vm->reg->ay, 4);
  EXPECT_EQ(line_of(b, -51), left("Data on"));
  // With jx at 0 the same items take their values from thisdev. Signal 99 has no level and shows
  // "-", and mode 17 has no name here, so the bare number is printed with three digits.
  b.vm->xreg->jx = 0;
  b.sql("update thisdev set modemsignal = 99, modemmode = 17 where id = 1;");
  EXPECT_EQ(line_of(b, -47), left("Sig:     (-)"));
  EXPECT_EQ(line_of(b, -48), left("Mode:017"));
  EXPECT_EQ(line_of(b, -51), left("Data off"));
}

// Network items on stand-in ifconfig output, and the link files.
TEST(MessageCatalogue, NetworkItemsAndLink) {
  Bench b;
  b.root.write_file("/fixture/ifconfig.txt",
                    "eth0      Link encap:Ethernet  HWaddr 00:11:22:33:44:55\n"
                    "          inet addr:192.168.1.20  Bcast:192.168.1.255  Mask:255.255.255.0\n");
  b.root.stand_in("ifconfig", "cat '" + b.root.path("/fixture/ifconfig.txt") + "'\n");
  b.root.write_file("/fakebin/ifconfig", "#!/bin/sh\ncat '" + b.root.path("/fixture/ifconfig.txt") + "'\n", 0755);
  // PATH belongs to the whole process. The old value is kept and put back below, so that later
  // tests do not find the replacement program.
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (b.root.path("/fakebin") + ":" + path).c_str(), 1);
  b.screen(20, 4);
  EXPECT_EQ(line_of(b, -7), left("IP:192.168.1.20"));
  // Item -7 also leaves the address in registers: the first number in ax, the last in dx and the
  // whole text in s1x.
  EXPECT_EQ(b.vm->xreg->ax, 192);
  EXPECT_EQ(b.vm->xreg->dx, 20);
  EXPECT_STREQ(b.vm->xreg->s1x, "192.168.1.20");
  b.screen(16, 4);
  EXPECT_EQ(line_of(b, -8), left("255.255.255.0", 16));
  setenv("PATH", path.c_str(), 1);
  b.screen(20, 4);
  // Carrier: a readable 0 is "No", a down interface (unreadable) is "-".
  b.root.write_file("/sys/class/net/eth0/carrier", "0\n");
  EXPECT_EQ(line_of(b, -49), left("Link:No"));
  b.root.write_file("/sys/class/net/eth0/carrier", "");
  EXPECT_EQ(line_of(b, -49), left("Link:-"));
  // Item -36 joins two sources with a dash: the port from the web server's configuration and the
  // word in update_type.
  b.root.write_file("/etc/lighttpd/lighttpd.conf", "server.modules = ( )\nserver.port = 8080\n");
  b.root.write_file("/var/local/data/update_type", "beta\n");
  EXPECT_EQ(line_of(b, -36), left("Web:8080-beta"));
}

TEST(MessageCatalogue, ListEntriesAndReaderStatistics) {
  Bench b;
  add_list(b.vm, "first");
  add_list(b.vm, std::string(30, 'L').c_str());
  // ax is the index of the first entry shown: item -41 takes entry 0, -42 entry 1, and -43 finds
  // no entry 2 and gives a blank line.
  b.vm->xreg->ax = 0;
  EXPECT_EQ(line_of(b, -41), left("first"));
  EXPECT_EQ(line_of(b, -42), d(0x21, 0x20, std::string(20, 'L')));
  EXPECT_EQ(line_of(b, -43), left(""));
  // Adding an item's offset to this index would overflow an int. The line must come out blank,
  // with no entry read.
  b.vm->xreg->ax = INT_MAX;
  EXPECT_EQ(line_of(b, -44), left(""));
  free_list(b.vm);
  EXPECT_EQ(line_of(b, -40), left("No finger unit"));
  // Units made through the front; the first never answered its version.
  quelt_set_time_scale(0.05);
  simreader::Fs83 one("/dev/ttyS0"), two("/dev/ttyS1");
  one.set_silent(true);
  two.set_version(2, 7);
  fp_reader* u1 = quelt_init_reader(0, READER_TYPE_FS83 | READER_MODE_IDENTIFY, READER_ID_UNIT1, 0, 0, 0, 0);
  fp_reader* u2 = quelt_init_reader(1, READER_TYPE_FS83 | READER_MODE_IDENTIFY, READER_ID_UNIT2, 0, 0, 0, 0);
  ASSERT_NE(u1, nullptr);
  ASSERT_NE(u2, nullptr);
  EXPECT_EQ(u1->firmvermajor, 0);
  b.vm->fpreader1 = u1;
  b.vm->fpreader2 = u2;
  // Item -40 shows the units in turn and remembers its place between calls. The reset gives the
  // turn a known start, so unit 2 comes first, then unit 1, then unit 2 again.
  state_ins_message_reset();
  std::string second = line_of(b, -40);
  EXPECT_EQ(second, left("FP2:2.007 RP:100"));
  EXPECT_EQ(line_of(b, -40), left("FP1:0.000 RP:0"));
  EXPECT_EQ(line_of(b, -40), second);
  // With one unit left, the turn must settle on it rather than follow the missing pointer.
  b.vm->fpreader2 = nullptr;
  EXPECT_EQ(line_of(b, -40), left("FP1:0.000 RP:0"));
  free(u1);
  free(u2);
  // The test frees the units itself, so the machine must not keep pointers to them when the bench
  // is taken down.
  b.vm->fpreader1 = b.vm->fpreader2 = nullptr;
}

TEST(MessageCatalogue, EventItemsWriteJournalAndInfoRow) {
  Bench b;
  b.vm->serial = 100;
  b.vm->reg->lcn = 4294967295u;
  b.vm->reg->fpq = 77;
  // The "Not assigned" row must have an empty en although cen is filled here; the ty 57 row does
  // carry E7.
  snprintf(b.vm->reg->cen, sizeof b.vm->reg->cen, "E7");
  b.sim.clear_log();
  Code c;
  c.add("DNEW", {-1});  // never sent: the records are written anyway
  c.add("MESSAGEB", {1, -1014, 1});
  c.add("MESSAGEB", {2, -1009, 1});
  c.add("MESSAGEB", {3, -1002, 1});
  c.add("DSEND");
  c.add("EXITSEQ");
  b.run(c);
  EXPECT_EQ(b.value("select count(*) from clocking where ty = 56 and en = '' and cn = 4294967295 and "
                    "dt2 = 'Not assigned' and fpq = 77 and ds = 100"),
            1);
  EXPECT_EQ(b.value("select count(*) from clocking where ty = 57 and en = 'E7'"), 1);
  // Three event items leave two rows, so one of them adds none to clocking.
  EXPECT_EQ(b.value("select count(*) from clocking"), 2);
  std::string journal;
  // The journal's file name is not assumed: whatever lies in the folder is joined and searched.
  for (const auto& e : std::filesystem::directory_iterator(b.root.path("/var/sqllog")))
    journal += b.root.read_file("/var/sqllog/" + e.path().filename().string());
  // The journal prints lcn signed, so 4294967295 reads -1 here, while the database row above keeps
  // the unsigned number.
  EXPECT_NE(journal.find("-Not assigned- [Lcn=-1, Ax=0]"), std::string::npos) << journal;
  EXPECT_NE(journal.find("-Refused-"), std::string::npos);
}

}  // namespace
