/*
 * Drives a Virdi fingerprint unit through requests and replies that start with a fixed-size,
 * checksummed header. Template, deletion, settings and version commands run as complete exchanges,
 * whereas virdi_poll advances identification and enrolment by one step per call. The fp_reader
 * record is the shared state: a request is built from its command and parameter fields, and the
 * matching reply overwrites the parameters and sets error. The unit's status stays in error, while
 * ferr holds the outcome meant for the caller. Enrolment takes precedence over identification, and
 * the two share the buffer and the deadline.
 */
#include "virdi.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "funcs.h"
#include "platform/log.h"
#include "unitloop.h"

namespace {

constexpr int64_t kReplyS = unitloop_reply_s;
// Pause between the two enrolment captures: more than this.
constexpr int64_t kCapturePauseMs = 2000;
// Deadline of a capture the unit has said it is still working on.
constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

// Enrolment prompts (language words).
constexpr int32_t kWordPlaceFinger = 16;
constexpr int32_t kWordLiftFinger = 17;

// Statuses the driver acts on.
constexpr int kOk = 0;
constexpr int kFlashOpen = 1;
constexpr int kRegisterFailed = 3;
constexpr int kAbsentUser = 6;
constexpr int kCaptureAgain = 8;
constexpr int kFull = 9;
constexpr int kUnknownUser = 10;
constexpr int kEmpty = 11;
constexpr int kPauseAgain = 16;
constexpr int kInsufficient = 17;
// Status numbers have a meaning only together with the command they answer: 22 refuses a store
// here, but in reply to the first capture it is kInterim2, a sign that the unit is still working.
constexpr int kMasterCount = 22;
constexpr int kInterim1 = 5;
constexpr int kInterim2 = 22;
constexpr int kNoMatch = 27;
constexpr int kNoFinger = 31;
constexpr int kChecksum = 40;
constexpr int kRepeat = 42;

int32_t get_le32(const unsigned char* p) { return int32_t(unitloop_get_le32(p)); }

// Sign-extends the 16-bit value, so a status of 0xFFFF reads as -1.
int32_t get_le16s(const unsigned char* p) { return int16_t(uint16_t(unitloop_get_le16(p))); }

unsigned char sum8(const unsigned char* p, size_t n) {
  // Keeps the low byte of the sum: 0x1F4 becomes 0xF4.
  return static_cast<unsigned char>(unitloop_sum(p, n));
}

time_t mono_s() { return time_t(funcs_now_ms() / 1000); }

void set_request(fp_reader* r, int p_cmd, int32_t p_param1, int32_t p_param2, int32_t p_datalen) {
  r->command = p_cmd;
  r->wparam = 0;
  r->param1 = p_param1;
  r->param2 = p_param2;
  r->datalen = p_datalen;
}

void log_header(const char* p_fn, const char* p_prefix, const unsigned char* h) {
  log_verbosefx(p_fn,
                "%s%d, %d, %d %d,%d %d %d %d,%d %d %d %d,%d %d %d %d,%d %d, %d, %d \n", p_prefix,
                h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8], h[9], h[10], h[11], h[12],
                h[13], h[14], h[15], h[16], h[17], h[18], h[19]);
}

void virdi_set_waiting(fp_reader* r, int64_t p_timeout_s) {
  // The old result has to go before waiting starts, or await_reply would take the previous reply
  // for the new one.
  r->buffercomplete = 0;
  r->error = 0;
  unitloop_arm(r, p_timeout_s);
}

void virdi_send_command(fp_reader* r, int64_t p_timeout_s) {
  // Bytes left from an earlier exchange must not be parsed as the start of this reply.
  funcs_clear_read_buffer(r);
  unsigned char h[VIRDI_HEADER_SIZE];
  h[0] = VIRDI_START;
  h[1] = static_cast<unsigned char>(r->command);
  unitloop_put_le16(h + 2, uint32_t(r->wparam));
  unitloop_put_le32(h + 4, uint32_t(r->param1));
  unitloop_put_le32(h + 8, uint32_t(r->param2));
  unitloop_put_le32(h + 12, uint32_t(r->datalen));
  // These two bytes carry the status in replies; requests send them as zero. They are set before
  // the header checksum because it covers them.
  h[16] = h[17] = 0;
  // The checksum at 18 covers bytes 0 to 17 and therefore not the data checksum at 19, which
  // covers the template bytes alone.
  h[18] = sum8(h, 18);
  h[19] = r->datalen > 0 ? sum8(r->fp, size_t(r->datalen)) : 0;
  log_header(__func__, "Virdi: Sending: ", h);
  ssize_t n = write(r->com_handle, h, sizeof h);
  ssize_t m = r->datalen > 0 ? write(r->com_handle, r->fp, size_t(r->datalen)) : 0;
  if (n < 0 || m < 0)
    log_errorfx(__func__, "Error writing to com port %d. Error %s \n", r->com_port, std::strerror(errno));
  // Waiting is armed even after a failed write, which is merely logged here.
  virdi_set_waiting(r, p_timeout_s);
}

void malformed(fp_reader* r, const char* p_why) {
  // With the framing lost there is no telling where the next reply starts, so everything collected
  // is dropped.
  r->bufferplace = 0;
  unitloop_malformed(r, "virdi_read_into_buffer", p_why);
}

// Takes whole replies from the front of the buffer; true once the awaited
// one is recorded or the bytes were refused.
bool take_replies(fp_reader* r, int p_cmd) {
  static const char* fn = "virdi_read_into_buffer";
  for (;;) {
    // Nothing is interpreted until a whole header is in; the bytes stay in the buffer for the next
    // receive step.
    if (r->bufferplace < VIRDI_HEADER_SIZE) return false;
    const unsigned char* h = r->buffer;
    // Zero means that this header has not been examined yet or announces no data. In the second
    // case examining it again on a later step gives the same result.
    if (r->replysize == 0) {
      log_header(fn, "", h);
      if (h[0] != VIRDI_START) {
        malformed(r, "Bad StartByte");
        return true;
      }
      // Data follows the header just in a successful reply to VIRDI_CMD_READ. A read refused with
      // status 10 is complete at the header, whatever its length field says.
      if (h[1] == VIRDI_CMD_READ && get_le16s(h + 16) == kOk) {
        int32_t len = get_le32(h + 12);
        // Must precede any use of the length: a negative or huge value would spoil the size sum
        // below and the later copies out of the buffer.
        if (len < 0 || len > VIRDI_MAX_DATA) {
          log_errorfx(fn, "reply announces %d data bytes, at most %d fit\n", len, VIRDI_MAX_DATA);
          funcs_clear_read_buffer(r);
          malformed(r, "Bad data length");
          return true;
        }
        r->replysize = len;
      }
    }
    // Data still missing. replysize keeps the announced length, so the next step resumes here
    // without parsing the header again.
    if (r->bufferplace < r->replysize + VIRDI_HEADER_SIZE) return false;
    if (h[1] == p_cmd) {
      r->error = get_le16s(h + 16);
      r->wparam = uint16_t(h[2] | h[3] << 8);
      r->param1 = get_le32(h + 4);
      r->param2 = get_le32(h + 8);
      r->buffercomplete = 1;
      r->bufferwaiting = 0;
      // Resets the fill position only. The data stays in the buffer behind the header, with its
      // length in replysize, and the handlers copy it from there before the next command.
      r->bufferplace = 0;
      log_verbosefx(fn,
                    "Virdi: [%d] Receive complete : cmd=%d (%d) , result is %d bytes, error = %d, param1=%d \n",
                    r->readerid, h[1], r->command, r->bufferplace, r->error, r->param1);
      return true;
    }
    log_verbosefx(fn, "Ignoring reply to command %d \n", h[1]);
    int32_t used = VIRDI_HEADER_SIZE + r->replysize;
    // A reply to some other command, such as a finger report crossing a request. Bytes received
    // after it may already begin the awaited reply, so they move to the front and the loop
    // examines them.
    std::memmove(r->buffer, r->buffer + used, size_t(r->bufferplace - used));
    r->bufferplace -= used;
    r->buffer[r->bufferplace] = 0;
    // Without this the next header would inherit the skipped reply's length and escape the start
    // byte check.
    r->replysize = 0;
  }
}

// One receive step awaiting the reply to p_cmd; false when the receive
// pacing left no time to read in this step.
bool virdi_read_into_buffer(fp_reader* r, int p_cmd) {
  if (unitloop_paced(r)) return false;
  ssize_t n = unitloop_read(r);
  if (n > 0) {
    log_verbosefx(__func__, "reading chars %d [%d] \n", int(n), r->buffer[r->bufferplace]);
    // The last argument tells whether a real deadline is running; kNoDeadline is just a marker for
    // none.
    unitloop_took(r, n, r->deadline_ms != kNoDeadline);
    // Returning before the deadline test lets a reply count even if it was read after the
    // deadline.
    if (take_replies(r, p_cmd)) return true;
  } else if (n < 0 && errno != EAGAIN) {
    unitloop_read_error(r, __func__);
  }
  int64_t now = funcs_now_ms();
  // Identification is exempt because the wait lasts until somebody presents a finger, so silence
  // is no failure.
  if (p_cmd != VIRDI_CMD_IDENTIFY && now > r->deadline_ms) unitloop_timed_out(r, __func__, now, false);
  return true;
}

// One receive step unless the reply is already in; true once it is.
bool await_reply(fp_reader* r, int p_cmd) {
  // Skipping the read once the reply is in protects the stored result from bytes that come after
  // it.
  if (!r->buffercomplete) virdi_read_into_buffer(r, p_cmd);
  return r->buffercomplete != 0;
}

const unitloop_family kFamily = {"Virdi", [](fp_reader* r, int p_cmd) { virdi_read_into_buffer(r, p_cmd); }};

void virdi_send_command_imm(fp_reader* r) {
  // Saved before the exchange because the reply overwrites param1, and the exchange is to be given
  // the id that was requested.
  int cmd = r->command;
  int32_t id = r->param1;
  virdi_send_command(r, kReplyS);
  unitloop_exchange(r, kFamily, __func__, cmd, id);
}

void imm(fp_reader* r, int p_cmd, int32_t p_param1, int32_t p_param2 = 0, int32_t p_datalen = 0) {
  set_request(r, p_cmd, p_param1, p_param2, p_datalen);
  virdi_send_command_imm(r);
}

void virdi_set_system_info(fp_reader* r, int32_t p_setting, int32_t p_value) {
  r->ferr = 0;
  imm(r, VIRDI_CMD_SETTING, p_setting, p_value);
  // Mirrors the value last requested, whatever the reply was. A caller that depends on the setting
  // checks unitloop_failed, as enrolment does.
  if (p_setting == VIRDI_SETTING_AUTOSENSE) r->autosense = p_value;
}

// Ends an enrolment with a code the terminal sees (it waits for
// enrollmode 0 with ferr above 0).
void enroll_end(fp_reader* r, int32_t p_ferr) {
  r->ferr = p_ferr;
  r->enrollmode = 0;
  log_errorfx("virdi_enroll_poll", "enroll poll mode = %d, error = %d \n", r->enrollmode, r->error);
}

void enroll_send(fp_reader* r, int p_cmd, int32_t p_next) {
  // The card travels in param1. The mode set afterwards is the one that awaits the reply to this
  // command.
  set_request(r, p_cmd, r->card, 0, 0);
  virdi_send_command(r, kReplyS);
  r->enrollmode = p_next;
}

// A capture the unit did not take: a failed exchange ends the enrolment,
// anything else starts it again.
void capture_failed(fp_reader* r) {
  // Comms failures are final, since restarting would only meet the same silent line. A refusal by
  // the unit goes back to mode 1, which turns auto-sensing off again before asking for the finger.
  if (unitloop_failed(r)) {
    enroll_end(r, FERR_COMMS);
    return;
  }
  r->enrollmode = 1;
  log_errorfx("virdi_enroll_poll", "enroll poll mode = %d, error = %d \n", r->enrollmode, r->error);
}

void enroll_first_capture(fp_reader* r) {
  switch (r->error) {
    case kOk:
      // First capture taken: mode 16 asks for the finger to be lifted and starts the pause.
      r->enrollmode = 16;
      return;
    case kInterim1:
    case kInterim2:
      // The unit is still capturing; its final answer may take as long as
      // the person needs.
      virdi_set_waiting(r, kReplyS);
      // Has to come after virdi_set_waiting, which arms the ordinary reply wait. The mode stays
      // 15, so later polls keep reading until the final status arrives.
      r->deadline_ms = kNoDeadline;
      return;
    case kCaptureAgain:
      // Asks for the finger again without repeating the auto-sensing step.
      r->enrollmode = 13;
      log_errorfx("virdi_enroll_poll", "enroll poll mode = %d, error = %d \n", r->enrollmode, r->error);
      return;
    case kFull:
      enroll_end(r, FERR_DB_FULL);
      return;
    default:
      capture_failed(r);
  }
}

void enroll_second_capture(fp_reader* r) {
  switch (r->error) {
    case kOk:
      // Both captures are done; mode 21 asks the unit for the finished template.
      r->enrollmode = 21;
      return;
    case kAbsentUser:
      enroll_end(r, FERR_USER_ABSENT);
      return;
    case kPauseAgain:
      // Repeats the lift prompt, the pause and the second capture, while the first capture remains
      // valid.
      r->enrollmode = 16;
      return;
    case kRepeat:
      enroll_end(r, FERR_REPEAT);
      return;
    default:
      capture_failed(r);
  }
}

void enroll_download(fp_reader* r) {
  static const char* fn = "virdi_enroll_poll";
  // Kept for the log lines, because the mode is cleared up front: every outcome of the download
  // ends the enrolment.
  int32_t mode = r->enrollmode;
  r->enrollmode = 0;
  switch (r->error) {
    case kOk:
      // replysize was limited to VIRDI_MAX_DATA by take_replies before the data was accepted.
      std::memcpy(r->fp, r->buffer + VIRDI_HEADER_SIZE, size_t(r->replysize));
      r->fplen = r->replysize;
      r->ferr = 0;
      return;
    case kUnknownUser:
      r->ferr = FERR_USER_ABSENT;
      log_errorfx(fn, "[%d] enroll poll mode = %d, error = %d \n", r->readerid, mode, r->error);
      return;
    default:
      if (unitloop_failed(r)) {
        r->ferr = FERR_COMMS;
        log_errorfx(fn, "[%d] enroll poll mode = %d, error = %d \n", r->readerid, mode, r->error);
        return;
      }
      r->ferr = FERR_UNKNOWN;
      log_errorfx(fn, "[%d] enroll poll mode = %d, unknown error = %d \n", r->readerid, mode, r->error);
  }
}

void virdi_enroll_poll(fp_reader* r) {
  log_verbosefx(__func__, "[%d] Top of Enroll Poll - enrollmode = %d \n", r->readerid, r->enrollmode);
  // Prompts are chosen from the mode on entry, before this call's step changes it. Mode 1 leaves
  // the message untouched, so a restart does not blank it; modes without a prompt clear it on the
  // next call.
  switch (r->enrollmode) {
    case 1: break;
    case 13: case 18: r->enrollmessage = kWordPlaceFinger; break;
    case 16: case 21: r->enrollmessage = kWordLiftFinger; break;
    default: r->enrollmessage = ENROLL_MESSAGE_NONE;
  }
  // A smooth enrolment runs 1, 13, 14, 15, 16, 17, 18, 19, 21, 22 and back to 0, one step per
  // call. Modes 15, 19 and 22 repeat until their reply is in, and 17 until the pause has passed.
  switch (r->enrollmode) {
    case 1:
      log_verbosefx(__func__, "Turn Auto-Sensing OFF \n");
      virdi_set_system_info(r, VIRDI_SETTING_AUTOSENSE, 0);
      // A unit that did not take the setting would go on reporting fingers
      // instead of capturing them.
      if (unitloop_failed(r)) {
        enroll_end(r, FERR_COMMS);
        return;
      }
      r->enrollmode = 13;
      return;
    case 13:
      // The separate step returns to the caller once with the prompt set, before mode 14 clears it
      // and starts the capture.
      r->enrollmode = 14;
      return;
    case 14:
      enroll_send(r, VIRDI_CMD_CAPTURE1, 15);
      return;
    case 15:
      if (await_reply(r, VIRDI_CMD_CAPTURE1)) enroll_first_capture(r);
      return;
    case 16:
      r->enrollpause = mono_s();
      // No reply is outstanding during the pause, so deadline_ms is free to mark its end. Sending
      // the second capture arms it afresh.
      r->deadline_ms = funcs_now_ms() + funcs_scaled_ms(kCapturePauseMs);
      r->enrollmode = 17;
      return;
    case 17:
      if (funcs_now_ms() > r->deadline_ms) r->enrollmode = 18;
      return;
    case 18:
      enroll_send(r, VIRDI_CMD_CAPTURE2, 19);
      return;
    case 19:
      // await_reply also turns true when an exchange failure completes the wait, so the handler
      // must look at error before trusting a result.
      if (await_reply(r, VIRDI_CMD_CAPTURE2)) enroll_second_capture(r);
      return;
    case 21:
      enroll_send(r, VIRDI_CMD_READ, 22);
      return;
    case 22:
      if (!await_reply(r, VIRDI_CMD_READ)) {
        log_verbosefx(__func__, "[%d] Partial buffer received \n", r->readerid);
        return;
      }
      enroll_download(r);
      return;
    default:
      return;
  }
}

// Outcome of an identify report.
void take_report(fp_reader* r) {
  static const char* fn = "virdi_poll";
  // Setting pollmode to 0 makes the next poll arm a new wait; the cases that leave it alone do not
  // start one.
  switch (r->error) {
    case kOk:
      // The repeat time counts whole seconds, its last one included.
      if (unitloop_take_match(r, r->param1, VIRDI_REPEAT_S + 1))
        log_verbosefx(fn, "Virdi: New fingerprint available for card %d\n", r->param1);
      r->pollmode = 0;
      return;
    // No usable reading, but also nothing to tell the caller, so ferr stays as it is.
    case kCaptureAgain:
    case -1:
      r->pollmode = 0;
      return;
    case kEmpty:
      r->ferr = FERR_READER_EMPTY;
      log_errorfx(fn, "Error %d loading user (fingerprint reader is empty) \n", r->ferr);
      return;
    case kNoMatch:
      // Unlike an empty reader, a finger without a match is an ordinary event, and polling is
      // armed again.
      r->ferr = FERR_NO_MATCH;
      log_errorfx(fn, "Error %d loading user (No Fingerprint match) \n", r->ferr);
      r->pollmode = 0;
      return;
    case kNoFinger:
      return;
    case QUELT_ERROR_MALFORMED:
      r->pollmode = 0;  // FERR_COMMS already set: a damaged report is no answer of the unit
      return;
    default:
      r->ferr = FERR_NO_MATCH;
      log_errorfx(fn, "Error %d loading user (Inknown error) \n", r->ferr);
      r->pollmode = 0;
  }
}

}  // namespace

extern "C" uint32_t virdi_template_crc(const unsigned char* p_fp, int32_t p_len) {
  return unitloop_template_crc(p_fp, p_len, VIRDI_CRC_OFFSET);
}

extern "C" void virdi_reset(fp_reader* p_reader) { funcs_reset(p_reader); }

extern "C" void virdi_enroll(fp_reader* p_reader, int32_t p_card) { funcs_enroll(p_reader, p_card); }

extern "C" void virdi_init(fp_reader* p_reader) {
  if (!p_reader) {
    log_errorfx(__func__, "virdi_init: preader is NULL \n");
    return;
  }
  // Comes first because the version reply doubles as the test for a unit being present.
  virdi_get_stats(p_reader);
  // Two more 5 s waits for a unit that is not there would only hold the
  // caller; the front never drives it anyway.
  if (p_reader->firmvermajor == 0) return;
  log_verbosefx(__func__, "Turn Auto-Sensing ON \n");
  virdi_set_system_info(p_reader, VIRDI_SETTING_AUTOSENSE, 1);
  log_verbosefx(__func__, "Turn Master-Authentication OFF \n");
  virdi_set_system_info(p_reader, VIRDI_SETTING_MASTER_AUTH, 0);
}

extern "C" void virdi_get_stats(fp_reader* p_reader) {
  fp_reader* r = p_reader;
  // param1 is zeroed here and replaced by a matching reply, so without one the major version ends
  // up 0, which virdi_init reads as no unit.
  set_request(r, VIRDI_CMD_VERSION, 0, 0, 0);
  r->firmvermajor = 0;
  virdi_send_command_imm(r);
  r->firmvermajor = r->param1;
  r->firmverminor = r->param2;
  log_verbosefx(__func__, "Virdi:[%d] Firmware version: %d.%03d, Err=%d \n", r->readerid, r->firmvermajor,
                r->firmverminor, r->ferr);
  unitloop_stats_done(r);
}

extern "C" void virdi_poll(fp_reader* p_reader) {
  fp_reader* r = p_reader;
  // While the poll is held neither enrolment nor identification advances.
  if (unitloop_poll_held(r, __func__)) return;
  if (r->enrollmode != 0) {
    // Enrolment uses the same buffer and wait fields, so any identify wait is void and must be
    // armed anew afterwards.
    r->pollmode = 0;
    virdi_enroll_poll(r);
    return;
  }
  // Enrolment leaves auto-sensing off, so the first poll after it switches it back on. This is a
  // full exchange and has to finish before the identify wait is armed, as it overwrites the same
  // fields.
  if (r->autosense == 0) {
    log_verbosefx(__func__, "Turn Auto-Sensing ON \n");
    virdi_set_system_info(r, VIRDI_SETTING_AUTOSENSE, 1);
  }
  switch (r->pollmode) {
    case 0:
    case 1:
      // Nothing is sent: the request fields are merely filled in, and the step then waits for the
      // report that an auto-sensing unit sends by itself.
      set_request(r, VIRDI_CMD_IDENTIFY, 0, 0, 0);
      virdi_set_waiting(r, kReplyS);
      r->ferr = 0;
      r->pollmode = 3;
      return;
    case 2:
    case 3:
      if (!r->buffercomplete) {
        bool read = virdi_read_into_buffer(r, VIRDI_CMD_IDENTIFY);
        log_verbosefx(__func__, "After Read: buffercomplete=%d , error=%d , p_reader->param1=%d \n",
                      r->buffercomplete, r->error, r->param1);
        // A step that only kept the pacing gap stays waiting: arming again
        // would restart the gap, and a caller polling faster than it would
        // never read.
        if (!r->buffercomplete) {
          // A real read that brought no complete report arms the wait again on the next call.
          if (read) r->pollmode = 0;
          return;
        }
      }
      take_report(r);
      return;
    default:
      r->pollmode = 0;
  }
}

namespace {

// Refusals of a stored template the unit names.
struct store_refusal {
  // Value of error that selects this entry.
  int status;
  const char* text;
  int32_t ferr;
};

constexpr store_refusal kStoreRefusals[] = {
    {kFlashOpen, "Put Template Failed : Flash Open\n", FERR_UNKNOWN},
    {kRegisterFailed, "Put Template Failed : Register Failed\n", FERR_UNKNOWN},
    {kFull, "Put Template Failed : Insufficient Data\n", FERR_DB_FULL},
    {kInsufficient, "Put Template Failed : Insufficient Data\n", FERR_UNKNOWN},
    {kMasterCount, "Put Template Failed : MASTER COUNT EXCEEDED\n", FERR_UNKNOWN},
};

// One try of virdi_put_template; true when its outcome stands.
bool put_try(fp_reader* r) {
  static const char* fn = "virdi_put_template";
  // A nonzero datalen makes virdi_send_command append that many bytes of r->fp after the header.
  imm(r, VIRDI_CMD_STORE, 1, 0, r->fplen);
  if (r->error == kOk) {
    // The checksum is recorded only after the unit has accepted the template, so it describes what
    // is stored there.
    r->fpcrc = virdi_template_crc(r->fp, r->fplen);
    return true;
  }
  for (const store_refusal& refusal : kStoreRefusals) {
    if (r->error != refusal.status) continue;
    log_errorfx(fn, "%s", refusal.text);
    r->ferr = refusal.ferr;
    // The reason is kept in ferr, yet the try does not stand, so unitloop_retry decides whether
    // another follows.
    return false;
  }
  if (r->error == kChecksum)
    unitloop_checksum_refused(r, fn, unitloop_log::send);
  else
    unitloop_fault(r, fn, unitloop_log::send);
  return false;
}

// One try of virdi_get_user; true when its outcome stands.
bool get_try(fp_reader* r, int32_t p_card) {
  static const char* fn = "virdi_get_user";
  imm(r, VIRDI_CMD_READ, p_card);
  switch (r->error) {
    case kOk:
      // Copied at once, because the next command clears the receive buffer. fplen and fpcrc are
      // then derived from the bytes just received.
      std::memcpy(r->fp, r->buffer + VIRDI_HEADER_SIZE, size_t(r->replysize));
      r->fplen = r->replysize;
      r->fpcrc = virdi_template_crc(r->fp, r->fplen);
      r->ferr = 0;
      return true;
    // An unknown user or an empty reader is a definite answer that repeating would not change, so
    // the try stands with ferr set.
    case kUnknownUser:
      log_errorfx(fn, "Unknown User ID %d b\n", p_card);
      r->ferr = FERR_USER_ABSENT;
      return true;
    case kEmpty:
      log_errorfx(fn, "No Fingerprints in reader\n");
      r->ferr = FERR_READER_EMPTY;
      return true;
    case kChecksum:
      unitloop_checksum_refused(r, fn, unitloop_log::receive);
      return false;
    default:
      unitloop_fault(r, fn, unitloop_log::receive);
      return false;
  }
}

// One try of a deletion; an unknown user (p_absent_stands) ends the tries.
bool delete_try(fp_reader* r, int p_cmd, int32_t p_card, bool p_absent_stands) {
  imm(r, p_cmd, p_card);
  if (r->error == kOk) return true;
  // Deleting a user who is not there counts as settled, with ferr telling the caller. Deleting
  // everyone names no user, so there the same status is treated as a fault.
  if (p_absent_stands && r->error == kUnknownUser) {
    r->ferr = FERR_USER_ABSENT;
    return true;
  }
  unitloop_fault(r, nullptr, unitloop_log::none);
  return false;
}

}  // namespace

extern "C" void virdi_put_template(fp_reader* p_reader, int32_t p_card) {
  fp_reader* r = p_reader;
  (void)p_card;  // the unit takes the user id from the template
  // fplen is the number of bytes sent from r->fp, so it must lie between 0 and QUELT_FP_SIZE or
  // the write would run past the array. The check is made once, before any try.
  if (r->fplen < 0 || r->fplen > QUELT_FP_SIZE) {
    log_errorfx(__func__, "template length %d out of range, not sent\n", r->fplen);
    r->ferr = FERR_UNKNOWN;
    return;
  }
  unitloop_retry(r, [&] { return put_try(r); });
}

extern "C" void virdi_get_user(fp_reader* p_reader, int32_t p_card) {
  // The result is in fp, fplen and fpcrc when ferr is 0; the template fields are not touched by a
  // try that fails.
  unitloop_retry(p_reader, [&] { return get_try(p_reader, p_card); });
}

extern "C" void virdi_delete_template(fp_reader* p_reader, int32_t p_card) {
  unitloop_retry(p_reader, [&] { return delete_try(p_reader, VIRDI_CMD_DELETE, p_card, true); });
}

extern "C" void virdi_delete_all(fp_reader* p_reader) {
  // The card argument of 0 is a filler for a command that addresses no single user.
  unitloop_retry(p_reader, [&] { return delete_try(p_reader, VIRDI_CMD_DELETE_ALL, 0, false); });
}
