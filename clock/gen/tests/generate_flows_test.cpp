// The job clock, tool clock and supervisor-added clocking sequences as
// generated: each flow's instructions and operands in the order a run
// meets them, the settings they follow, and the fixes against rows that
// would record the wrong thing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "generate.h"
#include "ins_fixture.h"
#include "seq.h"
#include "testkit/testkit.h"
#include "words.h"

namespace {

// Word n reads "Wn".
std::string numbered_words() {
  // The loop starts at 1 and stops below WORDS_COUNT, so there is a line for each of those
  // numbers, such as "12 W12". A "W12" in a listing therefore names the word number the generator
  // asked for, not a translation that could change.
  std::string out;
  for (int n = 1; n < WORDS_COUNT; n++) out += std::to_string(n) + " W" + std::to_string(n) + "\n";
  return out;
}

// Generates sequences and reads them back as text without running them. One object can serve many
// cases, because generate() loads the words and sets its settings again on each call.
struct Flows : ins::Ins {
  Flows() {
    // Both word files get the same content, so the words a case expects do not depend on which of
    // the two is loaded for its model.
    root.write_file("/usr/local/bin/english.lang", numbered_words());
    root.write_file("/usr/local/bin/english-job.lang", numbered_words());
  }
  // Builds sequence p_number for a board of the given model and returns its listing. The words and
  // settings must be in place before state_generate_sequence, because the texts and date formats
  // end up as literals inside the code. A setting changed afterwards would not show in the
  // listing.
  std::string generate(int32_t p_number, int32_t p_model, int32_t p_dateformat = 6,
                       int32_t p_lineno = 0) {
    // The words are loaded anew on each call, so a test may rewrite a language file after
    // construction and see it in the next listing. The size test at the end depends on this.
    words_init();
    words_load("english", p_model);
    us->gd->DefaultModel = p_model;
    // The cases below show what the format selects: 6 gives dd/mm/yyyy, 10 gives yyyy/mm/dd, 2
    // gives mm/dd/yyyy, and 0 leaves the prompt with word 22 alone.
    us->gd->DateFormat = p_dateformat;
    vm->dreg->lcdtx = 20;
    vm->dreg->lcdty = 4;
    // With 0 the idle job clock has no line number question; with 1 it asks for one between the
    // job number and the clocking.
    vm->dreg->jobclocklineno = (uint32_t)p_lineno;
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be
    // used in a function that returns a string. After a failure the listing is still taken, so the
    // caller's own checks report as well.
    EXPECT_EQ(state_generate_sequence(vm, p_number), 0) << p_number;
    // The listing is a C buffer that this function has to free, so it is copied into a string
    // first. A null result becomes an empty string, which fails at the first expected part, and
    // free accepts null.
    char* t = seq_decompile(vm->code, vm->codesize);
    std::string s = t != nullptr ? t : "";
    free(t);
    return s;
  }
};

// Each part appears, in this order, after the one before it.
::testing::AssertionResult in_order(const std::string& p_text,
                                    const std::vector<std::string>& p_parts) {
  // Each search takes the earliest match after the previous part. That leaves the most text for
  // the parts still to come, so a failure means that no other choice of matches would have fitted
  // either. Other instructions may stand between two parts; where two must be adjacent, a case
  // writes them as one part with a line break inside.
  size_t at = 0;
  for (const std::string& part : p_parts) {
    size_t found = p_text.find(part, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure()
             << "missing, or out of order: \"" << part << "\"\n" << p_text;
    // Moving past the whole match makes a repeated part count twice: two "SETREG 18 7" entries
    // need two such instructions, not one found twice.
    at = found + part.size();
  }
  return ::testing::AssertionSuccess();
}

// Looks anywhere in the listing, regardless of order. As a plain substring test, it makes a short
// absent entry broad: "TNA" rules out TNA 1 and TNA 2 alike.
bool has(const std::string& p_text, const std::string& p_part) {
  return p_text.find(p_part) != std::string::npos;
}

// One generated sequence and what its listing must and must not hold. The four numbers are passed
// to generate() in this order, so -100, 6, 6, 1 is the idle sequence of model 6 with date format 6
// and the line number stage on.
struct FlowCase {
  const char* what;
  int32_t number, model, dateformat, lineno;
  // Parts are matched as text, so one ending in "L" leaves the jump's target open and the case
  // survives a change of label. A closing quote or line break in a part pins the operand's end.
  std::vector<std::string> parts;  // in order
  std::vector<std::string> absent;
};

// Runs the cases one after the other on the same fixture. The checks do not stop at a failure, so
// one wrong sequence does not hide the others, and the trace names the case.
void check(Flows& f, const std::vector<FlowCase>& p_cases) {
  for (const FlowCase& c : p_cases) {
    SCOPED_TRACE(c.what);
    std::string code = f.generate(c.number, c.model, c.dateformat, c.lineno);
    EXPECT_TRUE(in_order(code, c.parts));
    // The absent texts are searched in the complete listing, also before the first and after the
    // last expected part.
    for (const std::string& a : c.absent) EXPECT_FALSE(has(code, a)) << a << "\n" << code;
  }
}

// The SQL text is left open on purpose: the job number is only known at run time and is appended
// from a register by a following STRCATI, after which the rest of the statement is added.
const std::string kJobDesc = "STRCATC 54 \"select desc from job where id = \"";

// Job clock sequences on model 6. In the typed-time case, register 29 keeps the captured moment
// and 77 the typed one. Register 18 is cleared before MAKEDATETIME so that an old error cannot
// pass for a refused conversion. A later typed moment ends with error 7, an equal one keeps type
// 41 and an earlier one becomes 42.
TEST(JobClockFlows, IdleAndJobSequences) {
  Flows f;
  // In the idle case "CLOCK" and "IF != 18 0 L" form one part, which demands that the error test
  // directly follows the clocking. An instruction slipped in between could change register 18
  // before it is read, and a row that was not kept might then be announced as stored.
  check(f, {
      {"idle: both button lights off, no time-out, a button lights its own", -100, 6, 6, 0,
       {"BUTTONLED 0 10 1 1", "BUTTONLED 0 10 1 2", "CURSOR 0 0 0", "TIMEOUT 0 L", "WAITC",
        "IF == 116 1", "SETREG 42 1", "BUTTONLED 500 250 2 1", "IF == 116 2", "SETREG 42 2",
        "BUTTONLED 500 250 2 2", "RUNSCRIPT -180", "MESSAGEC 1 \"W369\"",
        // card stage, then the live job count and the number's description
        "MESSAGEC 1 \"W12\"", "TIMEOUT 11000 L", "WAITC", "SETREG 18 45",
        "\"select count(id) from job where deleted = 0;\"", "SQLSTR 27 54",
        "MESSAGEC 1 \"W299\"", "MESSAGEC 1 \"W135\"", "INPUT 1 2 0", "COPYREG 26 9", kJobDesc,
        "STRCATI 54 26 0", "\" and deleted = 0;\"", "SQLSTR 55 54", "IF == 80 0",
        "MESSAGEC 1 \"W368\"", "MESSAGEB 1 -56 1", "MESSAGEB 2 -1015 1", "INPUT 1 3 2",
        // clocking: confirmation before CLOCK, job number as five digits,
        // the row stored before the screen says so; one not kept gets the
        // failed screen and back to the start
        "COPYREG 77 62", "COPYREG 78 26", "SETREG 35 41", "IF == 42 1", "SETREG 117 28",
        "STRCATC 79 \"start\"", "DELAY 1000", "STRCATC 56 \"W228\"", "STRCATI 56 26 4",
        "CLOCK\n  IF != 18 0 L", "SETREG 18 17", "MESSAGEC 1 \"W128\"\n  MESSAGEB 2 -33 1", "JUMPA L",
        "DLED 408 204 2 1", "MESSAGEC 1 \"W226\"", "IF == 42 2", "STRCATC 79 \"stop\"",
        "CLOCK\n  IF != 18 0 L", "SETREG 18 17", "MESSAGEC 1 \"W128\"", "JUMPA L",
        "DLED 408 0 1 1", "MESSAGEC 1 \"W227\"", "JUMPA L"},
       {"Line number", "W236", "select count(id) from job;"}},
      {"idle with a line number stage", -100, 6, 6, 1,
       {"MESSAGEB 2 -1015 1", "MESSAGEC 1 \"W236\"", "INPUT 1 2 0", "STRCATI 54 9 0",
        "MESSAGEC 1 \"Line number\"", "MESSAGEB 2 -27 1", "MESSAGEB 4 -1015 1", "INPUT 1 3 2",
        "SETREG 35 41", "CLOCK"},
       {}},
      {"job list", -253, 6, 6, 0,
       {"EXITSEQ", "CLEARREG", "TIMEOUT 8000 L",
        "\"select id || ' ' || desc from job where deleted = 0 order by id;\"", "SQLSTR 96 54",
        "TIMEOUT 8000 L", "SETREG 25 0", "MESSAGEB 1 -41 0", "MESSAGEB 2 -42 0", "DNOBDELAY 9",
        "SETREG 40 4", "INPUT 0 0 3", "IF == 38 42", "EXITSEQ", "IF == 38 35", "EXITSEQ",
        "JUMPA L"},
       {}},
      {"start a job: no employee, reader -1", -254, 6, 6, 0,
       {"MESSAGEC 1 \"W128\"", "MESSAGEC 2 \"W31\"", "EXITSEQ", "TIMEOUT 10000 L",
        "MESSAGEC 1 \"W135\"", "INPUT 1 2 0", kJobDesc, "IF == 80 0", "MESSAGEB 1 -56 1",
        "INPUT 1 3 2", "MESSAGEC 2 \"W34\"", "COPYREG 78 26", "SETREG 35 41", "SETREG 117 -1",
        "STRCATC 79 \"start\"", "CLOCK", "IF != 18 0", "SETREG 77 0", "EXITSEQ",
        "DLED 408 204 2 1", "MESSAGEC 1 \"W229\"", "MESSAGEB 2 -57 1", "SETREG 77 0",
        "EXITSEQ"},
       {"WAITC", "COPYREG 64"}},
      {"end a job", -255, 6, 6, 0,
       {"SETREG 117 -1", "STRCATC 79 \"stop\"", "CLOCK", "DLED 408 0 1 1",
        "MESSAGEC 1 \"W230\""},
       {"\"start\""}},
      {"typed time: refused conversions and later times end with error 7", -256, 6, 6, 0,
       {"\"Start New Job?\"", "IF == 38 35", "SETREG 42 1", "\"End New Job?\"",
        "\"Start Job Work?\"", "\"End Job Work?\"", "SETREG 42 4", "JUMPA L",
        "IF < 42 3", "MESSAGEC 1 \"W12\"", "SETREG 40 0", "WAITC", "SETREG 18 45",
        "\"select count(id) from job where deleted = 0;\"", "SQLSTR 27 54", "IF == 27 1",
        "\"select id from job where deleted = 0 limit 1;\"", "SQLSTR 28 54", kJobDesc,
        "STRCATI 54 28 0", "MESSAGEB 1 -28 1", "COPYREG 29 62", "COPYREG 25 29", "COPYREG 77 29",
        "STRCATC 54 \"W22\"", "STRCATC 54 \":dd/mm/yyyy\"", "STRCATC 55 \"W23\"",
        "STRCATC 55 \": (hh:mm:ss)\"", "STRCATI 56 25 50", "STRCATI 57 25 42", "INPUT 1 2 50",
        "COPYREG 27 9", "INPUT 1 2 42", "COPYREG 26 9", "COPYREG 25 27", "SETREG 18 0",
        "MAKEDATETIME", "IF != 18 0", "SETREG 18 7", "EXITSEQ", "IFREG > 77 29", "SETREG 18 7",
        "EXITSEQ", "STRCATI 54 77 80", "COPYREG 78 28", "SETREG 35 41", "IFREG != 29 77",
        "SETREG 35 42", "SETREG 117 -1", "CLOCK", "MESSAGEC 2 \"W33\"", "MESSAGEB 4 -27 1",
        "SETREG 77 0", "EXITSEQ"},
       {}},
      {"typed time without a date format: word 22 alone", -256, 6, 0, 0,
       {"STRCATC 54 \"W22\"", "STRCATC 54 \"\""}, {"dd/mm"}},
  });
}

// Tool clock sequences on model 7. The order checked is the position in the code, which is not
// always the order of execution: -258 and -259 open with a jump, and their W242 screen and EXITSEQ
// stand ahead of the stage that waits for a tag.
TEST(ToolClockFlows, IdleAndDirectionSequences) {
  Flows f;
  // Register 28 holds the stored quality, 9 the typed one and 99 the one that is written. With 8
  // stored, typing 9 meets "IFREG > 9 28", shows W335 and jumps; typing 6 passes and reaches 99.
  // The absent lists keep the directions apart: -258 has no "IN" and no quality input, -259 has no
  // "OUT" and no card stage.
  check(f, {
      {"idle: default quality books in with the stored quality, clocking first", -100, 7, 6, 0,
       {"COPYREG 99 28", "COPYREG 77 62", "COPYREG 78 27", "SETREG 35 109", "COPYREG 64 57",
        "STRCATC 79 \"IN\"", "DELAY 1000", "CLOCK",
        "\"update tools set status = 1 where tagno = \"", "STRCATI 54 26 0",
        "\"update tools set quality = \"", "STRCATI 54 99 0", "MESSAGEC 1 \"W242\"",
        // start: a wait without an event starts over
        "CLEARREGX", "BUTTONLED 0 10 1 1", "TIMEOUT 0 L", "WAITC", "IF == 2 0", "JUMPA L",
        "IF == 116 1", "SETREG 42 1", "IF == 116 2", "RUNSCRIPT -180",
        // a tag alone: its description and status word
        "COPYREG 26 9", "\"select desc from tools where tagno = \"", "SQLSTR 55 54",
        "MESSAGEC 1 \"W372\"", "\"select status from tools where tagno = \"", "SQLSTR 43 54",
        "IF == 43 0", "MESSAGEC 2 \"W5\"", "IF == 43 1", "MESSAGEC 2 \"W4\"", "IF == 43 2",
        "MESSAGEC 2 \"W243\"",
        // card stage keeps the employee in sd
        "MESSAGEC 1 \"W12\"", "WAITC", "SETREG 18 45", "IF != 4 0", "COPYREG 57 64",
        "MESSAGEC 1 \"W369\"",
        // tool stage
        "IF == 42 1", "MESSAGEC 2 \"W241\"", "TIMEOUT 11000 L", "WAITC",
        "\"select id from tools where tagno = \"", "SQLSTR 27 54",
        "\"select quality from tools where tagno = \"", "SQLSTR 28 54", "SQLSTR 43 54",
        // out
        "MESSAGEC 1 \"W370\"", "MESSAGEC 1 \"W243\"", "COPYREG 99 28", "STRCATC 79 \"OUT\"",
        "CLOCK", "\"update tools set status = 0 where tagno = \"", "JUMPA L",
        // in: the quality, never higher than stored
        "MESSAGEC 1 \"W371\"", "STRCATC 56 \"Quality was \"", "STRCATI 56 28 0",
        "STRCATC 58 \"Update: \"", "MESSAGEB 1 -29 0", "MESSAGEB 2 -31 0", "COPYREG 29 9",
        "TIMEOUT 11000 L", "COPYREG 25 28", "SETREG 40 4", "INPUT 8 2 0", "IF == 38 42",
        "MESSAGEC 1 \"W31\"", "IFREG > 9 28", "MESSAGEC 1 \"W335\"", "JUMPA L", "COPYREG 99 9",
        "COPYREG 9 29", "DNOBDELAY 2", "STRCATC 79 \"IN\"", "CLOCK",
        "\"update tools set status = 1 where tagno = \"", "\"update tools set quality = \"",
        "JUMPA L"},
       {}},
      {"tools out: card, any number of tools, exit behind the complete screen", -258, 7, 6, 0,
       {"JUMPA L", "MESSAGEC 1 \"W242\"", "EXITSEQ", "CLEARREG", "CLEARREGX",
        "BUTTONLED 0 10 1 2", "MESSAGEC 1 \"W12\"", "TIMEOUT 11000 L", "WAITC", "COPYREG 57 64",
        "MESSAGEC 1 \"W240\"", "MESSAGEC 2 \"W241\"", "WAITC", "MESSAGEC 1 \"W370\"",
        "DNOBDELAY 11", "STRCATC 79 \"OUT\"", "CLOCK", "update tools set status = 0",
        "JUMPA L"},
       {"\"IN\"", "IF == 116", "INPUT 8 2 0"}},
      {"tools in: one tool, no card, no employee", -259, 7, 6, 0,
       {"JUMPA L", "COPYREG 99 28", "STRCATC 79 \"IN\"", "CLOCK", "MESSAGEC 1 \"W242\"",
        "EXITSEQ", "CLEARREGX", "MESSAGEC 1 \"W240\"", "TIMEOUT 11000 L", "WAITC",
        "MESSAGEC 1 \"W371\"", "INPUT 8 2 0", "IFREG > 9 28", "COPYREG 64 57",
        "STRCATC 79 \"IN\"", "CLOCK", "update tools set status = 1", "update tools set quality",
        "JUMPA L"},
       {"\"OUT\"", "MESSAGEC 1 \"W12\"", "W241", "COPYREG 57 64"}},
  });
}

// The four sequences in which a supervisor adds a clocking for someone else. Equal and earlier
// moments get different types: 97 or 96 for payroll, 99 or 95 for both, 41 or 42 for a job. Access
// has no typed moment, so its type is always 43 and MAKEDATETIME must be absent.
TEST(AddedClockingFlows, EveryMember) {
  Flows f;
  // The opening all four share. COPYREG 119 64 has to come before the next card is read, because
  // that card puts another employee in register 64; the "Authorised by" text is later built from
  // 119.
  const std::vector<std::string> auth = {"MESSAGEC 1 \"W93\"", "SETREG 35 49", "CLOCK",
                                         "COPYREG 119 64"};
  // Puts the shared opening before a member's own parts. It works on a copy, so the opening stays
  // unchanged for the next case, and in_order then demands that the member's parts come after the
  // authoriser has been kept.
  auto with_auth = [&](std::vector<std::string> p_rest) {
    std::vector<std::string> all = auth;
    all.insert(all.end(), p_rest.begin(), p_rest.end());
    return all;
  };
  // The choice is compared as a character code: 49 is '1' and 50 is '2', so anything below 49 or
  // above 50 sets error 30. After TNA, register 6 is tested for 2, which also gives error 30,
  // before the row's type is set and CLOCK runs.
  check(f, {
      {"payroll: authoriser of no type, direction tested after TNA", -251, 3, 6, 0,
       with_auth({"MESSAGEC 1 \"W129\"", "MESSAGEC 2 \"W131\"", "SETREG 40 0", "WAITC",
                  "IF == 9 0", "JUMPA L", "IF == 4 0", "SETREG 18 19", "EXITSEQ", "SETREG 18 45",
                  "STRCATC 54 \"1 \"", "STRCATC 55 \"2 \"", "STRCATC 54 \"W4\"",
                  "STRCATC 55 \"W5\"", "MESSAGEC 1 \"W134\"", "SETREG 40 3", "INPUT 1 4 2",
                  "IF < 38 49", "SETREG 18 30", "IF > 38 50", "SETREG 18 30", "COPYREG 28 38",
                  "COPYREG 29 62", "COPYREG 77 29", "COPYREG 25 29", "IF >= 84 268",
                  "STRCATC 54 \": (dd/mm/yyyy)\"", "STRCATC 55 \": (hh:mm:ss)\"",
                  "MESSAGEB 3 -28 0", "INPUT 1 2 50", "INPUT 1 4 42", "SETREG 18 0",
                  "MAKEDATETIME", "IF != 18 0", "SETREG 18 7", "STRCATI 54 77 80",
                  "IFREG > 77 29", "SETREG 18 7", "MESSAGEC 2 \"W34\"", "STRCATI 54 77 80",
                  "IF == 28 49", "TNA 1", "IF == 6 2", "SETREG 18 30", "IF == 28 50", "TNA 2",
                  "IF == 6 2", "SETREG 35 97", "IFREG != 29 77", "SETREG 35 96",
                  "STRCATC 79 \"Authorised by \"", "STRCATR 79 119", "CLOCK", "IF != 18 0",
                  "SETREG 77 0", "MESSAGEB 1 -2 1", "MESSAGEB 2 -34 1", "MESSAGEB 3 -35 1",
                  "MESSAGEB 4 -27 1", "SETREG 77 0", "EXITSEQ"}),
       {"SETREG 35 43", "ACCESS"}},
      {"access: no date, type 43 always, ct left alone", -250, 3, 6, 0,
       with_auth({"MESSAGEC 1 \"W130\"", "MESSAGEC 2 \"W132\"", "WAITC", "STRCATR 54 75",
                  "STRCATR 55 76", "MESSAGEC 1 \"W133\"", "INPUT 1 4 2", "IF > 38 50",
                  "MESSAGEC 2 \"W34\"", "IF == 38 49", "ACCESS 1", "IF == 38 50", "ACCESS 2",
                  "SETREG 35 43", "STRCATR 79 119", "CLOCK", "MESSAGEB 2 -34 0",
                  "MESSAGEB 4 -6 1", "EXITSEQ"}),
       {"MAKEDATETIME", "IF >= 84", "TNA", "SETREG 77 0", "COPYREG 77"}},
      {"both: TNA, its test, then ACCESS; 99 or 95", -257, 3, 10, 0,
       with_auth({"MESSAGEC 1 \"W238\"", "MESSAGEC 2 \"W2\"", "IF >= 84 268",
                  "STRCATC 54 \": (yyyy/mm/dd)\"", "MAKEDATETIME", "IF == 28 49", "TNA 1",
                  "IF == 6 2", "SETREG 18 30", "ACCESS 1", "IF == 28 50", "TNA 2", "IF == 6 2",
                  "ACCESS 2", "SETREG 35 99", "IFREG != 29 77", "SETREG 35 95",
                  "STRCATC 79 \"Authorised by \"", "CLOCK"}),
       {}},
      {"job: a live job, 41 or 42, no authoriser text", -252, 3, 2, 0,
       with_auth({"MESSAGEC 1 \"W128\"", "MESSAGEC 2 \"W12\"", "MESSAGEB 4 -6 1", "WAITC",
                  "MESSAGEC 1 \"W135\"", "SETREG 40 4", "INPUT 1 2 0", "COPYREG 30 9",
                  "STRCATC 54 \"select desc from job where id = \"", "STRCATI 54 30 0",
                  "\" and deleted = 0;\"", "SQLSTR 58 54", "IF == 80 0", "JUMPA L",
                  "MESSAGEB 1 -31 1", "MESSAGEB 2 -1015 1", "SETREG 40 5", "INPUT 1 3 2",
                  "IF == 38 42", "JUMPA L", "COPYREG 29 62", "COPYREG 25 29", "COPYREG 77 29",
                  "IF >= 84 268", "STRCATC 54 \": (mm/dd/yyyy)\"", "MAKEDATETIME",
                  "IFREG > 77 29", "MESSAGEC 2 \"W34\"", "STRCATI 54 77 80", "COPYREG 78 30",
                  "SETREG 35 41", "IFREG != 29 77", "SETREG 35 42", "CLOCK",
                  "MESSAGEB 2 -31 1", "MESSAGEB 4 -27 1", "SETREG 77 0", "EXITSEQ"}),
       {"Authorised by", "TNA", "ACCESS", "COPYREG 28 38"}},
  });
}

// The authoriser's row: the four members ask for a supervisor and record
// the type that updates nothing.
TEST(AddedClockingFlows, AuthoriserRowIsOfNoTypeInEveryMember) {
  Flows f;
  for (int32_t number : {-250, -251, -252, -257}) {
    SCOPED_TRACE(number);
    // The default date format is enough here, as the authoriser's part comes before any date is
    // asked.
    std::string code = f.generate(number, 3);
    EXPECT_TRUE(in_order(code, {"IF != 93 0", "MESSAGEC 3 \"W49\"", "SETREG 35 49", "CLOCK"}));
    // These are types the members give to the employee's own row. On the authoriser's row they
    // would record a clocking for the supervisor.
    for (int32_t bad : {97, 43, 99}) {
      // Only the text before the authoriser is kept is searched, since the same types are right
      // further down. If that instruction were missing, find would return npos and substr would
      // give the whole listing.
      std::string before_body = code.substr(0, code.find("COPYREG 119 64"));
      EXPECT_FALSE(has(before_body, "SETREG 35 " + std::to_string(bad)));
    }
  }
}

// The largest built-in sequence, with every word 20 characters long.
TEST(ToolClockFlows, IdleSizeWithFullLineWords) {
  // Generated code holds its texts as literals, so longer words make longer code. This fills each
  // word to see that the sequence still fits the generator's buffer.
  Flows f;
  std::string words;
  for (int n = 1; n < WORDS_COUNT; n++) {
    std::string w = "W" + std::to_string(n);
    // Pads with 'x' up to 20 characters, the width generate() sets: "W12" becomes W12 followed by
    // 17 x. The number stays in front, so the words remain distinct.
    w.resize(20, 'x');
    words += std::to_string(n) + " " + w + "\n";
  }
  // Replaces the file the constructor wrote, and must come before generate(), which loads the
  // words.
  f.root.write_file("/usr/local/bin/english-job.lang", words);
  // The listing is not needed; the call is made for the code size it leaves in the vm, and it
  // already expects the generator to return 0.
  f.generate(STATE_SEQUENCE_DEFAULT, 7);
  ::testing::Test::RecordProperty("toolclock_idle_bytes", f.vm->codesize);
  // Printed on success too, so the room left can be read from the test log before the limit is
  // reached.
  printf("tool-clock idle sequence with 20-character words: %d bytes of %d\n",
         (int)f.vm->codesize, STATE_GENERATE_BUFFER_SIZE);
  // Code that fills the buffer exactly still passes.
  EXPECT_LE(f.vm->codesize, STATE_GENERATE_BUFFER_SIZE);
}

}  // namespace
