/*
 * Talks to a fingerprint unit in checksummed packets, with one routine that sends and one that
 * waits for a reply. Init, stats, delete, put and get complete their exchanges within the call.
 * gtm5_poll mostly sends in one call and collects the answer in a later one, with pollmode, or
 * enrollmode when it is not 0, remembering the step. The exchanges share the record's buffer,
 * param1, error and lasttx. param1 holds the outgoing parameter and then the reply's value, so a
 * result has to be used before the next command is sent.
 */
#include "gtm5.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "funcs.h"
#include "platform/log.h"
#include "unitloop.h"

namespace {

constexpr int64_t kReplyS = unitloop_reply_s;
constexpr int64_t kReadPauseMs = 10;
// A unit that keeps trickling bytes renews the 5 s deadline with each of
// them; a reception still ends after this long.
constexpr int64_t kReceiveLimitS = 30;
// After an unanswered transmission: drain until a whole packet has gone
// or this long has passed.
constexpr int64_t kLateDrainMs = 400;

// Enrolment prompts (language words).
constexpr int32_t kWordPlaceFinger = 16;
constexpr int32_t kWordLiftFinger = 17;
constexpr int32_t kWordIdInUse = 37;

uint32_t sum16(const unsigned char* p, size_t n) { return unitloop_sum(p, n) & 0xFFFF; }

// Drains what a transmission left unanswered may still bring.
int32_t drain_late_reply(fp_reader* r, int32_t p_drained) {
  int64_t end = funcs_now_ms() + funcs_scaled_ms(kLateDrainMs);
  unsigned char chunk[GTM5_PACKET_SIZE];
  // The count starts with what the first drain already took, so a reply split between the two
  // drains is still recognised as one packet. Each read asks only for the missing bytes, which
  // also keeps it within chunk.
  while (p_drained < GTM5_PACKET_SIZE && funcs_now_ms() < end) {
    ssize_t n = read(r->com_handle, chunk, size_t(GTM5_PACKET_SIZE - p_drained));
    if (n > 0)
      p_drained += int32_t(n);
    else
      funcs_sleep_ms(kReadPauseMs);
  }
  return p_drained;
}

// Data packet of p_len bytes in fp: its header written in, its checksum
// appended in p_out.  Returns the bytes to write.
size_t build_data_packet(fp_reader* r, int32_t p_len, unsigned char* p_out) {
  // The four header bytes overwrite the start of r->fp itself, so the template held there carries
  // them from now on. The checksum covers header and payload together.
  r->fp[0] = GTM5_DATA_START1;
  r->fp[1] = GTM5_DATA_START2;
  unitloop_put_le16(r->fp + 2, GTM5_DEVID);
  std::memcpy(p_out, r->fp, size_t(p_len));
  unitloop_put_le16(p_out + p_len, sum16(r->fp, size_t(p_len)));
  return size_t(p_len) + 2;
}

// Clears the line and the receive state, then sends one packet and starts the reply limit. The
// drain resets bufferplace, buffercomplete, error and ferr, so the next reception starts empty and
// codes from the previous exchange are gone. A command goes out if both transmit flags are set.
void gtm5_send_packet(fp_reader* r, int p_flags, int32_t p_datalen, int64_t p_timeout_s) {
  static const char* fn = "gtm5_send_packet";
  unsigned char out[GTM5_TEMPLATE_PACKET + 2];
  size_t len = 0;
  log_verbosefx(fn, "-x0- read %d\n", 0);
  int32_t drained = funcs_clear_read_buffer(r);
  log_verbosefx(fn, "iread %d\n", drained);
  // lasttx is still 1 when no reception has run since the last send. That reply may still be on
  // its way and would otherwise be taken for the answer to the new command.
  if (r->lasttx == 1) {
    drained = drain_late_reply(r, drained);
    log_verbosefx(fn, "-x1- read %d\n", drained);
  }
  if (p_flags & GTM5_TX_CMD) {
    out[0] = GTM5_START1;
    out[1] = GTM5_START2;
    unitloop_put_le16(out + 2, GTM5_DEVID);
    // The parameter sits at offset 4 and the command at 8, both low byte first; take_packet finds
    // the reply's value and its acknowledgement code at the same offsets. The checksum covers the
    // ten bytes before it.
    unitloop_put_le32(out + 4, uint32_t(r->param1));
    unitloop_put_le16(out + 8, uint32_t(r->command));
    unitloop_put_le16(out + 10, sum16(out, 10));
    len = GTM5_PACKET_SIZE;
  } else if (p_flags & GTM5_TX_DATA) {
    // Fewer than four bytes would not hold the header that build_data_packet writes; the upper
    // limit bounds its copy into out.
    if (p_datalen < 4 || p_datalen > GTM5_TEMPLATE_LEN) {
      log_errorfx(fn, "data packet of %d bytes not sent\n", p_datalen);
      return;
    }
    len = build_data_packet(r, p_datalen, out);
  } else {
    return;
  }
  for (size_t i = 0; i < len; ++i) log_verbosefx(fn, "%02x\n", out[i]);
  ssize_t n = write(r->com_handle, out, len);
  if (n != ssize_t(len))
    log_errorfx(fn, "Error writing to com port %d. Error %s \n", r->com_port,
                n < 0 ? std::strerror(errno) : "short write");
  // The limit is armed and lasttx set even after a failed write, so the caller learns of the
  // failure through the reception.
  unitloop_arm(r, p_timeout_s);
  r->lasttx = 1;
  log_verbosefx(fn, "GTM5:[%d] Sent Command %d, pollmode=%d, param1=%d, param2=%d, flag=%d w1=%d \n",
                r->readerid, r->command, r->pollmode, r->param1, r->param2, r->flag, int(len));
}

void malformed(fp_reader* r, const char* p_why) { unitloop_malformed(r, "gtm5_read_into_buffer", p_why); }

// A whole packet of p_len bytes is in.
void take_packet(fp_reader* r, bool p_ack, int32_t p_len) {
  // Start bytes are checked first, then the checksum; only a packet that passes both sets
  // buffercomplete. An error of 0x40 marks a good packet, which is what receive_template and
  // gtm5_open test for after a data packet.
  const unsigned char* b = r->buffer;
  bool start_ok = p_ack ? (b[0] == GTM5_START1 && b[1] == GTM5_START2)
                        : (b[0] == GTM5_DATA_START1 && b[1] == GTM5_DATA_START2);
  if (!start_ok) {
    malformed(r, "Bad start bytes");
    return;
  }
  if (sum16(b, size_t(p_len - 2)) != unitloop_get_le16(b + p_len - 2)) {
    malformed(r, "Bad checksum");
    return;
  }
  r->error = 0x40;
  r->buffercomplete = 1;
  r->bufferwaiting = 0;
  if (!p_ack) return;
  r->param1 = int32_t(unitloop_get_le32(b + 4));
  r->acknowledged = unitloop_get_le16(b + 8) == GTM5_ACK;
  // A refusal is a complete packet too. Its reason travels in the parameter field and replaces
  // 0x40 in error, where the enrolment and poll steps compare it with the GTM5_NACK codes.
  if (!r->acknowledged) r->error = r->param1;
}

// Waits until one packet of the expected length is in or time runs out. bufferplace and
// buffercomplete are not reset here: after a send the drain has done it, but before a second
// packet of the same exchange the caller must clear the read state. Otherwise the loop would not
// run and the old packet would pass for the new one.
void gtm5_read_into_buffer(fp_reader* r, int p_flags, int32_t p_datalen) {
  static const char* fn = "gtm5_read_into_buffer";
  bool ack = (p_flags & GTM5_RX_ACK) != 0;
  if (!ack && !(p_flags & GTM5_RX_DATA)) return;
  int32_t expect = ack ? GTM5_PACKET_SIZE : p_datalen;
  // Six bytes are the least that hold a four-byte header and a two-byte checksum; the upper limit
  // keeps the reads inside r->buffer.
  if (expect < 6 || expect > QUELT_BUFFER_SIZE - 1) {
    log_errorfx(fn, "no packet of %d bytes expected\n", expect);
    return;
  }
  r->acknowledged = 0;
  log_verbosefx(fn, "read length: %d, bufferplace %d\n", expect, r->bufferplace);
  funcs_set_deadline(r, kReplyS);
  // Unlike deadline_ms, this end never moves. A unit sending one byte every 4 s would keep
  // renewing the 5 s deadline, yet the loop stops at the first empty read after 30 s.
  int64_t hard_end = funcs_now_ms() + funcs_scaled_ms(kReceiveLimitS * 1000);
  unitloop_paced(r);
  while (!r->buffercomplete) {
    if (r->bufferplace >= expect) {
      take_packet(r, ack, expect);
      break;
    }
    // Asking for no more than the missing bytes leaves a data packet that follows an
    // acknowledgement in the port, for the next reception to collect.
    ssize_t n = read(r->com_handle, r->buffer + r->bufferplace, size_t(expect - r->bufferplace));
    int64_t now = funcs_now_ms();
    if (n > 0) {
      log_verbosefx(fn, "reading in %d bytes \n", int(n));
      for (ssize_t i = 0; i < n; ++i) log_verbosefx(fn, "char %01x\n", r->buffer[r->bufferplace + i]);
      unitloop_took(r, n, true);
      continue;
    }
    log_verbosefx(fn, "result %d\n", int(n));
    if (now > r->deadline_ms || now > hard_end) {
      r->ferr = FERR_TIMEOUT;
      unitloop_timed_out(r, fn, now, false);
      break;
    }
    // EAGAIN only means that nothing has arrived yet. Other errors are passed on, but the loop
    // keeps trying until a limit is reached.
    if (n < 0 && errno != EAGAIN)
      unitloop_read_error(r, fn);
    else
      unitloop_pull_in(r, now);
    funcs_sleep_ms(kReadPauseMs);
  }
  r->lasttx = 0;
  log_verbosefx(fn, "read_into_buffer end \n");
}

bool acked(const fp_reader* r) { return r->buffercomplete && r->acknowledged; }
// A finger on the sensor is an acknowledged answer with parameter 0; an acknowledged answer with
// another value means no finger.
bool pressed(const fp_reader* r) { return acked(r) && r->param1 == 0; }
bool comm_failed(const fp_reader* r) { return unitloop_failed(r); }

void gtm5_send_packet_imm(fp_reader* r, int p_flags, int32_t p_datalen) {
  log_verbosefx("gtm5_send_packet_imm", "send cmd immediate, flags: tx_cmd %d tx_data %d rx_ack %d rx_data %d\n",
                (p_flags & GTM5_TX_CMD) != 0, (p_flags & GTM5_TX_DATA) != 0, (p_flags & GTM5_RX_ACK) != 0,
                (p_flags & GTM5_RX_DATA) != 0);
  // p_datalen gives the length of a data packet in either direction; an acknowledgement has its
  // own fixed length and ignores it.
  gtm5_send_packet(r, p_flags, p_datalen, kReplyS);
  gtm5_read_into_buffer(r, p_flags, p_datalen);
  unitloop_imm_timed_out(r, "GTM5", "gtm5_send_packet_imm", r->command, r->param1);
}

// A command answered by an acknowledgement; true when acknowledged.
bool command_imm(fp_reader* r, int p_cmd, int32_t p_param) {
  r->command = p_cmd;
  r->param1 = p_param;
  gtm5_send_packet_imm(r, GTM5_TX_CMD | GTM5_RX_ACK, 0);
  return acked(r);
}

// Only the sending half. The caller has to move pollmode or enrollmode on, so that a later step
// collects the reply with receive_ack.
void send_command(fp_reader* r, int p_cmd, int32_t p_param) {
  r->command = p_cmd;
  r->param1 = p_param;
  gtm5_send_packet(r, GTM5_TX_CMD, 0, kReplyS);
}

void receive_ack(fp_reader* r) { gtm5_read_into_buffer(r, GTM5_RX_ACK, 0); }

// The template data packet that follows an acknowledged read.
bool receive_template(fp_reader* r) {
  // The acknowledgement just read has left buffercomplete set and bufferplace at its end. Without
  // this clearing the reception would return at once and the acknowledgement would be copied as a
  // template.
  funcs_clear_read_state(r);
  gtm5_read_into_buffer(r, GTM5_RX_DATA, GTM5_TEMPLATE_PACKET);
  if (r->error != 0x40) return false;
  // The copy starts at the packet's first byte, so fp begins with the four header bytes, the same
  // layout build_data_packet sends.
  std::memcpy(r->fp, r->buffer, GTM5_TEMPLATE_LEN);
  r->fplen = GTM5_TEMPLATE_LEN;
  return true;
}

bool gtm5_open(fp_reader* r) {
  static const char* fn = "gtm5_open";
  // Cleared first, so a failed open leaves a major version of 0.
  r->firmvermajor = 0;
  if (!command_imm(r, GTM5_CMD_OPEN, 1)) {
    log_errorfx(fn, "ERROR 1 %d\n", r->error);
    r->ferr = FERR_COMMS;
    return false;
  }
  // The open command is answered by two packets, an acknowledgement and then the device data, so
  // the state is cleared between them. The version follows the four header bytes.
  funcs_clear_read_state(r);
  gtm5_read_into_buffer(r, GTM5_RX_DATA, GTM5_DEVINFO_PACKET);
  if (r->error != 0x40) {
    log_errorfx(fn, "ERROR 2 %d\n", r->error);
    r->ferr = FERR_COMMS;
    return false;
  }
  gtm5_firmware_version(unitloop_get_le32(r->buffer + 4), &r->firmvermajor, &r->firmverminor);
  log_verbosefx(fn, "GTM5:[%d] Firmware version: %d.%03d, Hardware version: %d.%03d, Err=%d \n",
                r->readerid, r->firmvermajor, r->firmverminor, 0, 0, r->ferr);
  return true;
}

// Ends an enrolment with a code the terminal sees (it waits for
// enrollmode 0 with ferr above 0).
void enroll_end(fp_reader* r, int32_t p_ferr) {
  r->ferr = p_ferr;
  r->enrollmode = 0;
}

void enroll_send(fp_reader* r, int p_cmd, int32_t p_param, int32_t p_next) {
  send_command(r, p_cmd, p_param);
  r->enrollmode = p_next;
}

// Offset of a mode within its press: 3, 11 and 19 start the first, second
// and third press.
int32_t press_base(int32_t p_mode) { return p_mode >= 19 ? 19 : p_mode >= 11 ? 11 : 3; }

// Communication failures are sorted out before the refusal codes, because error holds a code from
// the unit only after a complete packet.
void enroll_started(fp_reader* r) {
  static const char* fn = "gtm5_enroll_poll";
  receive_ack(r);
  log_verbosefx(fn, "1 error %d\n", r->error);
  if (acked(r)) {
    r->enrollmode = 3;
    log_verbosefx(fn, "Ok, moving to enroll mode %d \n", r->enrollmode);
  } else if (comm_failed(r)) {
    enroll_end(r, FERR_COMMS);
  } else if (r->error == GTM5_NACK_DB_FULL) {
    enroll_end(r, FERR_DB_FULL);
  } else if (r->error == GTM5_NACK_INVALID_ID) {
    enroll_end(r, FERR_REFUSED);
  } else if (r->error == GTM5_NACK_ID_IN_USE) {
    // The number already has a user. Modes 30 and 31 delete it and return to 1, so the enrolment
    // replaces the old template.
    r->enrollmode = 30;
  } else {
    enroll_end(r, FERR_UNKNOWN);
  }
}

// Modes 4, 12, 20: is the finger pressed?
void enroll_finger_down(fp_reader* r) {
  static const char* fn = "gtm5_enroll_poll";
  // The base finds the way back within the press. In mode 12 it is 11: a finger leads to 13, the
  // capture, and no finger back to 11 to ask again. The wait has no limit of its own in this step.
  int32_t base = press_base(r->enrollmode);
  receive_ack(r);
  log_verbosefx(fn, "1 error %d\n", r->error);
  if (comm_failed(r)) {
    log_errorfx(fn, "2a. enroll poll mode = %d, error = %d \n", r->enrollmode, r->error);
    enroll_end(r, FERR_COMMS);
  } else if (pressed(r)) {
    log_verbosefx(fn, "param %d\n", r->param1);
    r->enrollmode = base + 2;
  } else if (acked(r)) {
    r->enrollmode = base;
  } else {
    log_verbosefx(fn, "2b. enroll poll mode = %d, error = %d \n", r->enrollmode, r->error);
    // The third press goes on to the capture.
    r->enrollmode = base == 19 ? 21 : base;
  }
}

// Modes 6, 14, 22: the image capture.
void enroll_captured(fp_reader* r) {
  static const char* fn = "gtm5_enroll_poll";
  receive_ack(r);
  if (acked(r)) {
    // The next mode sends the sample command of the same press: 6 goes to 7, 14 to 15 and 22 to
    // 23.
    r->enrollmode += 1;
    log_verbosefx(fn, "Ok, moving to enroll mode %d \n", r->enrollmode);
    return;
  }
  log_verbosefx(fn, "NACK code: %d\n", r->error);
  if (comm_failed(r))
    enroll_end(r, FERR_COMMS);
  else if (r->error == GTM5_NACK_BAD_IMAGE)
    enroll_end(r, FERR_BAD_IMAGE);
  else
    enroll_end(r, FERR_UNKNOWN);
}

// Modes 8, 16, 24: the sample.
void enroll_sampled(fp_reader* r) {
  receive_ack(r);
  if (acked(r)) {
    // From 8 and 16 this leads to the wait for the finger to lift; from 24 it leads to 25, which
    // reads the finished template back.
    r->enrollmode += 1;
    log_verbosefx("gtm5_enroll_poll", "Ok, moving to enroll mode %d \n", r->enrollmode);
  } else if (comm_failed(r)) {
    enroll_end(r, FERR_COMMS);
  } else if (r->error == GTM5_NACK_BAD_IMAGE) {
    enroll_end(r, FERR_BAD_IMAGE);
  } else {
    enroll_end(r, FERR_UNKNOWN);  // 0x100D and anything else
  }
}

// Modes 10, 18: has the finger been lifted?
void enroll_finger_up(fp_reader* r) {
  static const char* fn = "gtm5_enroll_poll";
  // The asking mode is one below: 10 gives 9 and 18 gives 17. A finger still down, or a refusal,
  // asks again; a lifted one adds 2, giving 11 or 19, the start of the next press. This keeps one
  // long press from counting as several.
  int32_t asked = r->enrollmode - 1;
  receive_ack(r);
  if (comm_failed(r)) {
    log_errorfx(fn, "2a. enroll poll mode = %d, error = %d \n", r->enrollmode, r->error);
    enroll_end(r, FERR_COMMS);
  } else if (pressed(r)) {
    r->enrollmode = asked;
  } else if (acked(r)) {
    r->enrollmode = asked + 2;
  } else {
    log_verbosefx(fn, "2b. enroll poll mode = %d, error = %d \n", r->enrollmode, r->error);
    r->enrollmode = asked;
  }
}

// An acknowledgement moves on to p_next; a refusal ends the enrolment
// with p_refused.
void enroll_on_ack(fp_reader* r, int32_t p_next, int32_t p_refused) {
  receive_ack(r);
  if (acked(r)) {
    r->enrollmode = p_next;
  } else if (comm_failed(r)) {
    enroll_end(r, FERR_COMMS);
  } else {
    log_errorfx("gtm5_enroll_poll", "param %d\n", r->error);
    enroll_end(r, p_refused);
  }
}

// Takes one step per call. Modes 1 and 2 start the enrolment, 3 to 10 are the first press, 11 to
// 18 the second, 19 to 24 the third, and 25 to 27 fetch the template. A press asks for the finger,
// captures an image and takes a sample; the first two then wait for the finger to lift.
void gtm5_enroll_poll(fp_reader* r) {
  static const char* fn = "gtm5_enroll_poll";
  log_verbosefx(fn, "[%d] Top of Enroll Poll - enrollmode = %d \n", r->readerid, r->enrollmode);
  // The prompt is chosen from the mode on entry, before the step below changes it. Modes not
  // listed here set ENROLL_MESSAGE_NONE.
  switch (r->enrollmode) {
    case 3: case 11: case 19: r->enrollmessage = kWordPlaceFinger; break;
    case 5: case 13: case 21: r->enrollmessage = ENROLL_MESSAGE_BEEP; break;
    case 8: case 16: case 24: r->enrollmessage = kWordLiftFinger; break;
    case 30: case 31: r->enrollmessage = kWordIdInUse; break;
    default: r->enrollmessage = ENROLL_MESSAGE_NONE;
  }
  switch (r->enrollmode) {
    case 1:
      r->fplen = 0;
      enroll_send(r, GTM5_CMD_ENROLL_START, r->card, 2);
      return;
    case 2:
      enroll_started(r);
      return;
    case 3: case 11: case 19:
      r->fplen = 0;
      enroll_send(r, GTM5_CMD_PRESSED, 0, r->enrollmode + 1);
      return;
    case 4: case 12: case 20:
      enroll_finger_down(r);
      return;
    case 5: case 13: case 21:
      enroll_send(r, GTM5_CMD_CAPTURE, 1, r->enrollmode + 1);
      return;
    case 6: case 14: case 22:
      enroll_captured(r);
      return;
    case 7: enroll_send(r, GTM5_CMD_ENROLL1, 0, 8); return;
    case 15: enroll_send(r, GTM5_CMD_ENROLL2, 0, 16); return;
    case 23: enroll_send(r, GTM5_CMD_ENROLL3, 0, 24); return;
    case 8: case 16: case 24:
      enroll_sampled(r);
      return;
    case 9: case 17:
      r->fplen = 0;
      enroll_send(r, GTM5_CMD_PRESSED, 0, r->enrollmode + 1);
      return;
    case 10: case 18:
      enroll_finger_up(r);
      return;
    case 25:
      enroll_send(r, GTM5_CMD_READ, r->card, 26);
      return;
    case 26:
      enroll_on_ack(r, 27, FERR_UNKNOWN);
      return;
    case 27:
      // The acknowledgement was taken in mode 26 and the data packet has its own reception here.
      // Success ends with enrollmode 0 and ferr 0, the template in fp and its length in fplen; a
      // failure ends with ferr set.
      if (receive_template(r)) {
        r->ferr = 0;
        r->enrollmode = 0;
        log_verbosefx(fn, "Ok, Done! Moving to enroll mode %d \n", r->enrollmode);
      } else {
        log_errorfx(fn, "ERROR 2 %d\n", r->error);
        enroll_end(r, FERR_COMMS);
      }
      return;
    case 30:
      // The delete is sent and its answer awaited in the same call. enroll_on_ack then replaces
      // mode 31 with 1 to start over, or ends the enrolment if the delete is refused.
      enroll_send(r, GTM5_CMD_DELETE, r->card, 31);
      [[fallthrough]];
    case 31:
      enroll_on_ack(r, 1, FERR_REFUSED);
      return;
    default:
      log_errorfx(fn, "Should never get here (%d)\n", r->enrollmode);
  }
}

// Outcome of the search or verification of the poller.
void poll_searched(fp_reader* r) {
  static const char* fn = "gtm5_poll";
  receive_ack(r);
  log_verbosefx(fn, "gtm5 poll case 5. Result=%d.  p_reader->verifycard=%d\n", r->error, r->verifycard);
  // Set before the result is examined, so the next poll starts a new cycle whatever the outcome.
  r->pollmode = 0;
  if (acked(r)) {
    // poll_captured left the number in card for a verification and 0 for a search. Verifying 812
    // gives 812; a search answered with parameter 57 gives 57.
    int32_t id = r->card != 0 ? r->card : r->param1;
    if (unitloop_take_match(r, id, r->fprepeattime))
      log_verbosefx(fn, "GTM5: New fingerprint available for card %d\n", id);
    return;
  }
  // A time-out (-1) or a damaged answer (42) keeps the code the reception left.
  if (comm_failed(r)) return;
  // error now holds the unit's refusal code. Three different codes count as no match, and codes
  // not listed become FERR_UNKNOWN.
  switch (r->error) {
    case GTM5_NACK_INVALID_ID: r->ferr = FERR_USER_ABSENT; break;
    case GTM5_NACK_NO_MATCH1:
    case GTM5_NACK_NO_MATCH2:
    case GTM5_NACK_NO_MATCH3: r->ferr = FERR_NO_MATCH; break;
    case GTM5_NACK_EMPTY: r->ferr = FERR_READER_EMPTY; break;
    default: r->ferr = FERR_UNKNOWN;
  }
}

void poll_captured(fp_reader* r) {
  static const char* fn = "gtm5_poll";
  // verifycard decides what the captured image is used for: negative reports presence only, 0
  // searches the unit's users if READER_MODE_IDENTIFY is set and otherwise drops the image, and a
  // positive number is checked against that one user. card is set before the send because
  // poll_searched uses it to tell a search from a verification.
  if (r->verifycard < 0) {
    unitloop_take_presence(r);
  } else if (r->verifycard == 0 && !(r->type & READER_MODE_IDENTIFY)) {
    r->ferr = 0;
    r->pollmode = 0;
  } else if (r->verifycard == 0) {
    r->card = 0;
    send_command(r, GTM5_CMD_IDENTIFY, 0);
    r->pollmode = 5;
  } else {
    r->card = r->verifycard;
    log_verbosefx(fn, "Verifying card %d \n", r->card);
    send_command(r, GTM5_CMD_VERIFY, r->card);
    r->pollmode = 5;
  }
}

}  // namespace

// Reads the hexadecimal digits as if they were decimal: the first four give the major number and
// the rest the minor. 0x12345678 gives 1234 and 5678, and 0x12 gives 12 and 0. A digit from a to f
// ends its number, so 0x1a gives 1 and 0.
extern "C" void gtm5_firmware_version(uint32_t p_version, int32_t* p_major, int32_t* p_minor) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", p_version);
  auto decimal = [](const char* p, size_t n) {
    int32_t v = 0;
    for (size_t i = 0; i < n && p[i] >= '0' && p[i] <= '9'; ++i) v = v * 10 + (p[i] - '0');
    return v;
  };
  size_t len = std::strlen(hex);
  *p_major = decimal(hex, len < 4 ? len : 4);
  *p_minor = len > 4 ? decimal(hex + 4, len - 4 < 6 ? len - 4 : 6) : 0;
}

extern "C" uint32_t gtm5_template_crc(const unsigned char* p_fp, int32_t p_len) {
  return unitloop_template_crc(p_fp, p_len, GTM5_CRC_OFFSET);
}

extern "C" void gtm5_reset(fp_reader* p_reader) { funcs_reset(p_reader); }

extern "C" void gtm5_enroll(fp_reader* p_reader, int32_t p_card) { funcs_enroll(p_reader, p_card); }

// Only a failed open is reported through ferr. The results of the stats and of the command after
// them are not examined, and ferr is set to 0 at the end.
extern "C" void gtm5_init(fp_reader* p_reader) {
  fp_reader* r = p_reader;
  if (!gtm5_open(r)) return;
  gtm5_get_stats(r);
  command_imm(r, GTM5_CMD_AFTER_OPEN, 1);
  r->ferr = 0;
}

extern "C" void gtm5_get_stats(fp_reader* p_reader) {
  fp_reader* r = p_reader;
  if (!command_imm(r, GTM5_CMD_COUNT, 0)) {
    log_errorfx(__func__, "ERROR 1 %d\n", r->error);
    r->ferr = FERR_COMMS;
    return;
  }
  r->ferr = 0;
  // The reply's parameter is the number of stored templates, so freeram counts free places, not
  // bytes: 57 users leave the capacity less 57.
  r->freeram = GTM5_CAPACITY - r->param1;
  log_verbosefx(__func__, "GTM5:[%d] Free RAM: %d (templates) \n", r->readerid, r->freeram);
  unitloop_stats_done(r);
}

// Takes one step per call, and an enrolment in progress has precedence over polling. Modes 0 and 1
// ask for a finger, 2 and 3 capture the image, 4 picks search, verification or presence, and 5
// collects the result. The receiving steps wait for their reply, so a call can last as long as the
// reply limit.
extern "C" void gtm5_poll(fp_reader* p_reader) {
  fp_reader* r = p_reader;
  static const char* fn = "gtm5_poll";
  if (r->ferr != 0) log_verbosefx(fn, "Error? %d %d\n", r->ferr, r->error);
  if (unitloop_poll_held(r, fn)) return;
  if (r->enrollmode != 0) {
    log_verbosefx(fn, "In Enroll mode \n");
    gtm5_enroll_poll(r);
    return;
  }
  log_verbosefx(fn, "GTM5:[%d] Poll - pollmode = %d \n", r->readerid, r->pollmode);
  switch (r->pollmode) {
    case 0:
      send_command(r, GTM5_CMD_PRESSED, 0);
      r->pollmode = 1;
      return;
    case 1:
      receive_ack(r);
      log_verbosefx(fn, "1 error %d\n", r->error);
      if (pressed(r)) {
        log_verbosefx(fn, "param %d\n", r->param1);
        r->pollmode = 2;
      } else {
        // No finger, a refusal and a lost reply are treated alike: the next poll asks again.
        r->pollmode = 0;
      }
      return;
    case 2:
      send_command(r, GTM5_CMD_CAPTURE, 1);
      r->pollmode = 3;
      return;
    case 3:
      receive_ack(r);
      if (acked(r)) {
        r->pollmode = 4;
      } else {
        log_verbosefx(fn, "NACK code: %d\n", r->error);
        r->pollmode = 0;
      }
      return;
    case 4:
      poll_captured(r);
      return;
    case 5:
      poll_searched(r);
      return;
    default:
      r->pollmode = 0;
  }
}

// A refusal by the unit and a missing reply both end as FERR_DELETE_FAILED; error still tells them
// apart.
extern "C" void gtm5_delete_template(fp_reader* p_reader, int32_t p_card) {
  fp_reader* r = p_reader;
  r->ferr = 0;
  if (!command_imm(r, GTM5_CMD_DELETE, p_card)) {
    log_errorfx(__func__, "ERROR 1 %d\n", r->error);
    r->ferr = FERR_DELETE_FAILED;
  }
}

extern "C" int32_t gtm5_delete_all(fp_reader* p_reader) {
  fp_reader* r = p_reader;
  if (!command_imm(r, GTM5_CMD_DELETE_ALL, 1)) {
    log_errorfx(__func__, "ERROR 1 %x\n", r->error);
    r->ferr = FERR_DELETE_ALL_FAILED;
    return -1;
  }
  return 0;
}

extern "C" void gtm5_put_template(fp_reader* p_reader, int32_t p_card) {
  fp_reader* r = p_reader;
  // An empty template means that the user should have none, so the number is deleted instead. The
  // outcome is discarded, which lets the deletion of an absent user count as success.
  if (r->fplen == 0) {
    gtm5_delete_template(r, p_card);
    r->error = 0;
    r->ferr = 0;
    return;
  }
  // Another length is only logged; GTM5_TEMPLATE_LEN bytes of fp are sent regardless.
  if (r->fplen != GTM5_TEMPLATE_LEN)
    log_errorfx(__func__, "template of %d bytes sent as %d\n", r->fplen, GTM5_TEMPLATE_LEN);
  if (!command_imm(r, GTM5_CMD_WRITE, p_card)) {
    log_errorfx(__func__, "ERROR 1 %d\n", r->error);
    r->ferr = FERR_REFUSED;
    return;
  }
  // The data goes out only after the write command has been acknowledged, and the unit answers it
  // with a second acknowledgement. A failure at the first step gives FERR_REFUSED, at the second
  // FERR_COMMS.
  gtm5_send_packet_imm(r, GTM5_TX_DATA | GTM5_RX_ACK, GTM5_TEMPLATE_LEN);
  if (!acked(r)) {
    log_errorfx(__func__, "ERROR 2 %d\n", r->error);
    r->ferr = FERR_COMMS;
    return;
  }
  r->ferr = 0;
  // Taken after the send, when fp already carries the packet header, as it also does when
  // gtm5_get_user computes the CRC of a template read back.
  r->fpcrc = gtm5_template_crc(r->fp, GTM5_TEMPLATE_LEN);
}

extern "C" void gtm5_get_user(fp_reader* p_reader, int32_t p_card) {
  fp_reader* r = p_reader;
  if (!command_imm(r, GTM5_CMD_READ, p_card)) {
    log_errorfx(__func__, "ERROR 1 %x\n", r->error);
    r->ferr = FERR_COMMS;
    return;
  }
  // The template follows the acknowledgement without a further command, so nothing may be sent in
  // between: a send would drain it from the port.
  if (!receive_template(r)) {
    log_errorfx(__func__, "ERROR 2 %x\n", r->error);
    r->ferr = FERR_COMMS;
    return;
  }
  r->fpcrc = gtm5_template_crc(r->fp, r->fplen);
  r->ferr = 0;
}
