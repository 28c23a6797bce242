/*
 * Speaks the packet protocol of FS83 fingerprint units: polling for fingers, enrolling users, and
 * moving, deleting and listing templates. A request is placed in the reader record, sent as a
 * 13-byte packet, and the reply is written back over the same record fields. Polling and enrolment
 * are state machines that take one step per fs83_poll call, with pollmode and enrollmode holding
 * the position. The other commands go through imm, which runs the whole exchange before it
 * returns. Both ways share the record's buffer, so a reply must be used before the next command is
 * sent.
 */
#include "fs83.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "funcs.h"
#include "platform/log.h"
#include "unitloop.h"

// Head of the list built by fs83_get_list. There is one for the whole process, so listing a second
// reader frees the nodes of the first.
fp_userlist* gfirstuser = nullptr;

namespace {

constexpr int64_t kReplyS = unitloop_reply_s;
constexpr int64_t kLongS = 15;
// Largest data part that fits behind the header in the receive buffer,
// whose last byte is kept for a terminating NUL.
constexpr int32_t kMaxDataPart = QUELT_BUFFER_SIZE - 1 - FS83_PACKET_SIZE - 2;

// Enrolment prompts (language words).
constexpr int32_t kWordPlaceFinger = 16;
constexpr int32_t kWordLiftFinger = 17;

// Signed on purpose of the callers' range tests: a length with its top bit set shows up as
// negative and is refused in check_header.
int32_t get_le32(const unsigned char* p) { return int32_t(unitloop_get_le32(p)); }

// Keeps the low byte of the sum; used for packets, replies and template data alike.
unsigned char sum8(const unsigned char* p, size_t n) {
  return static_cast<unsigned char>(unitloop_sum(p, n));
}

// Security level in the low two bits, with 1 in place of a value outside 0 to 3, and 4 added for
// identification. Level 3 on an identifying reader gives 7, which fs83_get_list takes apart the
// same way.
int32_t user_flags(const fp_reader* r) {
  int32_t flags = (r->seclevel >= 0 && r->seclevel <= 3) ? r->seclevel : 1;
  if (r->type & READER_MODE_IDENTIFY) flags |= 4;
  return flags;
}

// The reply overwrites param1, param2 and flag, so each request has to set all of them again.
void set_request(fp_reader* r, int p_cmd, int32_t p_param1, int32_t p_param2, int32_t p_flag) {
  r->command = p_cmd;
  r->param1 = p_param1;
  r->param2 = p_param2;
  r->flag = p_flag;
}

void fs83_send_command(fp_reader* r, int64_t p_timeout_s) {
  // Done before the write, since clearing after it could lose the start of a quick reply.
  funcs_clear_read_buffer(r);
  unsigned char pkt[FS83_PACKET_SIZE];
  pkt[0] = FS83_START;
  pkt[1] = static_cast<unsigned char>(r->command);
  // Both parameters go out low byte first, at bytes 2 to 5 and 6 to 9.
  unitloop_put_le32(pkt + 2, uint32_t(r->param1));
  unitloop_put_le32(pkt + 6, uint32_t(r->param2));
  pkt[10] = static_cast<unsigned char>(r->flag);
  // Covers bytes 0 to 10, so it has to be computed after the flag is in place.
  pkt[11] = sum8(pkt, 11);
  pkt[12] = FS83_END;
  ssize_t n = write(r->com_handle, pkt, sizeof pkt);
  if (n != ssize_t(sizeof pkt))
    log_errorfx(__func__, "Error writing to com port %d. Error %s \n", r->com_port,
                n < 0 ? std::strerror(errno) : "short write");
  unitloop_arm(r, p_timeout_s);
}

// Sends the template right behind its command packet, followed by one sum byte over the template
// alone. fplen must already be within 1 to QUELT_FP_SIZE; put_try checks that before it asks for
// this.
void fs83_send_fp(fp_reader* r) {
  size_t len = size_t(r->fplen);
  ssize_t n = write(r->com_handle, r->fp, len);
  unsigned char sum = sum8(r->fp, len);
  ssize_t m = write(r->com_handle, &sum, 1);
  if (n != ssize_t(len) || m != 1)
    log_errorfx(__func__, "Error writing to com port %d. Error %s \n", r->com_port,
                (n < 0 || m < 0) ? std::strerror(errno) : "short write");
  funcs_mark_time(r);
}

void malformed(fp_reader* r, const char* p_why) { unitloop_malformed(r, "fs83_read_into_buffer", p_why); }

// Commands whose successful reply carries data behind the 13-byte header.
bool has_data_part(int p_cmd) {
  return p_cmd == FS83_CMD_READ || p_cmd == FS83_CMD_DATA_M || p_cmd == FS83_CMD_LIST;
}

// Header checks once 13 bytes are in; false when the reply was refused.
bool check_header(fp_reader* r) {
  const unsigned char* b = r->buffer;
  if (b[0] != FS83_START) {
    malformed(r, "Bad StartByte");
    return false;
  }
  // The header is verified before its length field is believed.
  if (b[11] != sum8(b, 11)) {
    malformed(r, "Bad reply checksum");
    return false;
  }
  if (b[12] != FS83_END) {
    malformed(r, "Bad EndByte");
    return false;
  }
  // A refused command answers with the header alone, so a length is looked for only when the
  // status is FS83_OK.
  if (has_data_part(r->command) && b[10] == FS83_OK) {
    int32_t len = get_le32(b + 6);
    // The limit leaves room in the buffer for the header, the two bytes after the data and a final
    // NUL.
    if (len < 0 || len > kMaxDataPart) {
      log_errorfx("fs83_read_into_buffer", "reply announces %d data bytes, at most %d fit\n", len,
                  kMaxDataPart);
      malformed(r, "Bad data length");
      return false;
    }
    // Two more bytes follow the data. With 400 data bytes replysize is 402 and the reply is
    // complete at 415. The sum is at least 2, so a checked data reply does not go through
    // check_header again.
    r->replysize = len + 2;
  }
  return true;
}

// Takes in whatever has arrived, at most one read per call, and fills the record's result fields
// once the reply is whole. Replies without data leave replysize 0 and are complete at 13 bytes.
void fs83_read_into_buffer(fp_reader* r) {
  if (unitloop_paced(r)) return;
  ssize_t n = unitloop_read(r);
  int64_t now = funcs_now_ms();
  if (n > 0) {
    unitloop_took(r, n, true);
    if (r->bufferplace >= FS83_PACKET_SIZE && r->replysize == 0 && !check_header(r)) return;
    if (r->bufferplace >= r->replysize + FS83_PACKET_SIZE) {
      // Byte 10 is the unit's status. It goes into error, where the callers look for FS83_OK and
      // the other codes.
      r->error = r->buffer[10];
      r->param1 = get_le32(r->buffer + 2);
      r->param2 = get_le32(r->buffer + 6);
      r->flag = r->buffer[10];
      r->buffercomplete = 1;
      r->bufferwaiting = 0;
    }
    return;
  }
  // Reached only when the read brought nothing, so a reply that is still arriving is not cut off
  // by the deadline.
  if (now > r->deadline_ms)
    unitloop_timed_out(r, __func__, now, true);
  else if (n < 0 && errno != EAGAIN)
    unitloop_read_error(r, __func__);
  else
    unitloop_pull_in(r, now);
}

// One receive step unless the reply is already in; true once it is.
bool await_reply(fp_reader* r) {
  if (!r->buffercomplete) fs83_read_into_buffer(r);
  return r->buffercomplete != 0;
}

// Gives the shared exchange code this protocol's receive step; its int argument is not used here.
const unitloop_family kFamily = {"FS83", [](fp_reader* r, int) { fs83_read_into_buffer(r); }};

void fs83_send_command_imm(fp_reader* r, bool p_sendfp) {
  // Copied before the exchange because the reply overwrites param1, and unitloop_exchange is given
  // the values as sent.
  int cmd = r->command;
  int32_t id = r->param1;
  fs83_send_command(r, kReplyS);
  if (p_sendfp) fs83_send_fp(r);
  unitloop_exchange(r, kFamily, __func__, cmd, id);
}

// On return r->error holds the outcome, and param1 and param2 hold the reply's values, no longer
// the request's.
void imm(fp_reader* r, int p_cmd, int32_t p_param1, int32_t p_param2, int32_t p_flag,
         bool p_sendfp = false) {
  set_request(r, p_cmd, p_param1, p_param2, p_flag);
  fs83_send_command_imm(r, p_sendfp);
}

void free_list() {
  while (gfirstuser) {
    // Read before the node is freed. The loop ends with gfirstuser null, so the list can be built
    // again at once.
    fp_userlist* next = gfirstuser->next;
    std::free(gfirstuser);
    gfirstuser = next;
  }
}

// Template of a 'T' reply into fp (its length was checked on receipt).
void take_template(fp_reader* r) {
  // Takes off the two bytes check_header added. A reply without data would give -2, which becomes
  // length 0.
  int32_t len = r->replysize - 2;
  if (len < 0) len = 0;
  std::memcpy(r->fp, r->buffer + FS83_PACKET_SIZE, size_t(len));
  r->fplen = len;
}

// Stores the template the unit already holds under p_card. If the id is taken, the old user is
// deleted and the store is tried once more; p_recurse is 1 on that second round, so another
// FS83_IN_USE ends as FERR_STORE_FAILED.
void fs83_store_template(fp_reader* r, int32_t p_card, int32_t p_recurse) {
  r->ferr = 0;
  imm(r, FS83_CMD_ADD, p_card, 0, user_flags(r));
  switch (r->error) {
    case FS83_OK:
      r->ferr = 0;
      break;
    case FS83_FULL:
      log_errorfx(__func__, "No free space on device to save fingerprint\n");
      r->ferr = FERR_DB_FULL;
      break;
    case FS83_IN_USE:
      fs83_delete_template(r, p_card);
      // r->error is now the status of the delete, no longer that of the add.
      if (r->error == FS83_OK && p_recurse == 0)
        fs83_store_template(r, p_card, 1);
      else
        r->ferr = FERR_STORE_FAILED;
      break;
    default:
      unitloop_fault(r, __func__, unitloop_log::none);
  }
}

// Ends an enrolment with a code the terminal sees (it waits for
// enrollmode 0 with ferr above 0).
void enroll_fail(fp_reader* r, int32_t p_ferr, const char* p_label) {
  // Logged before enrollmode is cleared so that the line names the step that failed. A null label
  // logs nothing.
  if (p_label)
    log_errorfx("fs83_enroll_poll", "%s enroll poll mode = %d, error = %d \n", p_label,
                r->enrollmode, r->error);
  r->ferr = p_ferr;
  r->enrollmode = 0;
}

// Outcomes every enrolment step shares: no reply or a refused reply ends
// the enrolment as a communication fault.  True when handled.
bool enroll_common_failure(fp_reader* r, const char* p_label) {
  if (r->error == QUELT_ERROR_TIMEOUT) {
    enroll_fail(r, FERR_COMMS, p_label);
    return true;
  }
  if (r->error == QUELT_ERROR_MALFORMED) {
    enroll_fail(r, FERR_COMMS, p_label);
    return true;
  }
  return false;
}

// Sends one enrolment command and moves to the step that waits for its reply. Sending modes are
// odd and the matching waiting mode is one higher: 1 and 2, 1009 and 1010.
void enroll_send(fp_reader* r, int p_cmd, int32_t p_param1, int32_t p_flag, int32_t p_next) {
  set_request(r, p_cmd, p_param1, 0, p_flag);
  fs83_send_command(r, kLongS);
  r->enrollmode = p_next;
}

constexpr const char* kEnrollFn = "fs83_enroll_poll";

// Only three sending modes carry a prompt. The waiting mode after each maps to
// ENROLL_MESSAGE_NONE, so a prompt lasts from one poll to the next and must be picked up in
// between.
int32_t enroll_message(int32_t p_mode) {
  switch (p_mode) {
    case 1: return kWordPlaceFinger;
    case 3: return ENROLL_MESSAGE_BEEP;
    case 5: return kWordLiftFinger;
    default: return ENROLL_MESSAGE_NONE;
  }
}

// A reply that sends the enrolment to step p_next instead of the next one.
void enroll_detour(fp_reader* r, const char* p_label, int32_t p_next) {
  log_verbosefx(kEnrollFn, "%s enroll poll mode = %d, error = %d \n", p_label, r->enrollmode, r->error);
  r->enrollmode = p_next;
}

// Mode 2: is a finger on the unit?
void enroll_finger_checked(fp_reader* r) {
  if (r->error == FS83_OK) {
    r->enrollmode = 3;
    log_verbosefx(kEnrollFn, "Ok, moving to enroll mode %d \n", r->enrollmode);
  } else {
    // Any other status from the unit counts as no finger and asks again from mode 1.
    enroll_detour(r, "2b.", 1);
  }
}

// Mode 4: the image.
void enroll_imaged(fp_reader* r) {
  if (r->error == FS83_OK) {
    r->enrollmode = 5;
  } else if (r->error == FS83_NO_IMAGE) {
    // No image restarts at the finger check, keeping the samples already taken.
    enroll_detour(r, "4a.", 1);
  } else {
    enroll_fail(r, FERR_UNKNOWN, "4c.");
  }
}

// Mode 6: the image processing.
void enroll_processed(fp_reader* r) {
  if (r->error == FS83_OK)
    r->enrollmode = 7;
  else if (r->error == FS83_BAD_IMAGE)
    enroll_fail(r, FERR_BAD_IMAGE, "6a.");
  else if (r->error == FS83_BAD_IMAGE2)
    enroll_fail(r, FERR_BAD_IMAGE, "6b.");
  else
    enroll_fail(r, FERR_UNKNOWN, "6d.");
}

// Mode 8: the sample; three make a user.
void enroll_sampled(fp_reader* r) {
  if (r->error != FS83_OK) {
    enroll_fail(r, FERR_UNKNOWN, "8b.");
  } else if (r->samplenumber >= 2) {
    r->enrollmode = 1009;
  } else {
    r->samplenumber += 1;
    r->enrollmode = 9;
  }
}

// Mode 10: has the finger been lifted?
void enroll_lift_checked(fp_reader* r) { r->enrollmode = r->error == FS83_OK ? 9 : 1; }

// Mode 1010: the user stored; an id in use is deleted first.
void enroll_added(fp_reader* r) {
  if (r->error == FS83_OK) {
    r->enrollmode = 1013;
    log_verbosefx(kEnrollFn, "Command Ok, moving to enroll mode %d \n", r->enrollmode);
  } else if (r->error == FS83_FULL) {
    enroll_fail(r, FERR_DB_FULL, "1010a.");
  } else if (r->error == FS83_IN_USE) {
    // Goes through 1011 and 1012 to delete the old user, then back to 1009 to add again.
    enroll_detour(r, "1010c.", 1011);
  } else {
    enroll_fail(r, FERR_UNKNOWN, "");
  }
}

// Mode 1012: the old user deleted.
void enroll_deleted(fp_reader* r) {
  // An absent user is as good as a deleted one: the id is free either way.
  if (r->error == FS83_OK || r->error == FS83_ABSENT)
    r->enrollmode = 1009;
  else
    enroll_fail(r, FERR_UNKNOWN, nullptr);
}

// Mode 1014: the new template read back.
void enroll_read_back(fp_reader* r) {
  if (r->error == FS83_OK) {
    // Copied out at once, since the next command reuses the receive buffer. Success shows as
    // enrollmode 0 with ferr 0.
    take_template(r);
    r->ferr = 0;
    r->enrollmode = 0;
  } else if (r->error == FS83_REFUSED) {
    log_errorfx(kEnrollFn, "[%d] enroll poll mode = %d, error = %d \n", r->readerid, r->enrollmode, r->error);
    enroll_fail(r, FERR_REFUSED, nullptr);
  } else if (r->error == FS83_ABSENT) {
    log_errorfx(kEnrollFn, "[%d] enroll poll mode = %d, ABSENT error = %d \n", r->readerid, r->enrollmode, r->error);
    enroll_fail(r, FERR_USER_ABSENT, nullptr);
  } else {
    log_errorfx(kEnrollFn, "[%d] enroll poll mode = %d, unknown error = %d \n", r->readerid, r->enrollmode, r->error);
    enroll_fail(r, FERR_UNKNOWN, nullptr);
  }
}

// The reply of an enrolment step: p_then decides once the unit answered.
void enroll_on_reply(fp_reader* r, const char* p_label, void (*p_then)(fp_reader*)) {
  // While the reply is incomplete nothing changes, so the next poll comes back to the same step.
  if (!await_reply(r) || enroll_common_failure(r, p_label)) return;
  p_then(r);
}

// One step per call. A sample runs through modes 1 to 8, and 9 and 10 wait for the finger to lift
// before the next. After the third sample 1009 stores the user and 1013 reads the template back,
// ending at mode 0.
void fs83_enroll_poll(fp_reader* r) {
  log_verbosefx(__func__, "[%d] Top of Enroll Poll - enrollmode = %d \n", r->readerid, r->enrollmode);
  // Set before the switch, because the step below may already change enrollmode.
  r->enrollmessage = enroll_message(r->enrollmode);
  switch (r->enrollmode) {
    case 1:
      // Forgets the previous template, so an enrolment that fails does not leave its length
      // standing.
      r->fplen = 0;
      enroll_send(r, FS83_CMD_FINGER, 0, 0, 2);
      return;
    case 2: enroll_on_reply(r, "2a.", enroll_finger_checked); return;
    case 3: enroll_send(r, FS83_CMD_IMAGE, 0, 0, 4); return;
    case 4: enroll_on_reply(r, "4b.", enroll_imaged); return;
    case 5: enroll_send(r, FS83_CMD_PROCESS, 0, 0, 6); return;
    case 6: enroll_on_reply(r, "6c.", enroll_processed); return;
    case 7: enroll_send(r, FS83_CMD_SAMPLE, r->samplenumber, 0, 8); return;
    case 8: enroll_on_reply(r, "8a.", enroll_sampled); return;
    case 9: enroll_send(r, FS83_CMD_FINGER, 0, 0, 10); return;
    case 10: enroll_on_reply(r, "10a.", enroll_lift_checked); return;
    // Adds the user from the samples held in the unit, under the card being enrolled and with the
    // reader's security flags.
    case 1009: enroll_send(r, FS83_CMD_ADD, r->card, user_flags(r), 1010); return;
    case 1010: enroll_on_reply(r, "1010b.", enroll_added); return;
    case 1011: enroll_send(r, FS83_CMD_DELETE, r->card, 0, 1012); return;
    case 1012: enroll_on_reply(r, nullptr, enroll_deleted); return;
    case 1013: enroll_send(r, FS83_CMD_READ, r->card, 0, 1014); return;
    case 1014:
      log_verbosefx(__func__, "[%d] Enrollmode = 1014 so reading into fp buffer \n", r->readerid);
      if (!await_reply(r)) {
        log_verbosefx(__func__, "[%d] Partial buffer received \n", r->readerid);
        return;
      }
      if (!enroll_common_failure(r, nullptr)) enroll_read_back(r);
      return;
    default:
      return;
  }
}

// Outcome of the image processing ('P') step of the poller.
void poll_processed(fp_reader* r) {
  log_verbosefx("fs83_poll", "fs83 poll case 5. Result=%d.  p_reader->verifycard=%d\n", r->error,
                r->verifycard);
  switch (r->error) {
    case FS83_BAD_IMAGE:
    case FS83_BAD_IMAGE2:
      log_verbosefx("fs83_poll", "5a. Error %d reading fingerprint \n", r->error);
      r->ferr = FERR_BAD_IMAGE;
      r->pollmode = 0;
      return;
    case QUELT_ERROR_TIMEOUT:
      log_verbosefx("fs83_poll", "5b. Timeout Error %d reading fingerprint \n", r->error);
      r->ferr = FERR_TIMEOUT;
      r->pollmode = 0;
      return;
    // Sets no ferr of its own; as in poll_searched, the malformed reply has already set one.
    case QUELT_ERROR_MALFORMED:
      r->pollmode = 0;
      return;
    case FS83_OK:
      break;
    default:
      log_verbosefx("fs83_poll", "5c. Unknown Error %d reading fingerprint. \n", r->error);
      r->ferr = FERR_UNKNOWN;
      r->pollmode = 0;
      return;
  }
  // A negative verifycard asks only whether a finger is there, a positive one names the card to
  // compare with, and 0 leaves the choice to the reader type.
  if (r->verifycard < 0) {
    unitloop_take_presence(r);
  } else if (r->verifycard > 0) {
    r->card = r->verifycard;
    log_verbosefx("fs83_poll", "Verifying card %d \n", r->card);
    r->pollmode = 7;
  } else if (r->type & READER_MODE_IDENTIFY) {
    r->pollmode = 6;
  } else if (r->type & READER_MODE_VERIFY) {
    r->pollmode = 7;
  }
}

// Outcome of the search ('R') step of the poller.
void poll_searched(fp_reader* r) {
  switch (r->error) {
    case FS83_OK:
      // On a match the reply's param1 is the id of the user found.
      unitloop_take_match(r, r->param1, r->fprepeattime);
      break;
    case FS83_NO_MATCH:
      r->ferr = FERR_NO_MATCH;
      log_verbosefx("fs83_poll", "8b. Error %d loading user (User is UNKNOWN), param1=%d, param2=%d  \n",
                    r->error, r->param1, r->param2);
      break;
    case FS83_EMPTY:
      r->ferr = FERR_READER_EMPTY;
      log_verbosefx("fs83_poll", "8c. Error %d loading user (fingerprint reader is empty) \n", r->error);
      break;
    case QUELT_ERROR_TIMEOUT:
      r->ferr = FERR_TIMEOUT_LOADING;
      log_verbosefx("fs83_poll", "8d. Error %d loading user (Timeout) \n", r->error);
      break;
    case FS83_ABSENT:
      r->ferr = FERR_USER_ABSENT;
      log_verbosefx("fs83_poll", "8a. Error %d loading user (User is ABSENT), param1=%d, param2=%d \n",
                    r->error, r->param1, r->param2);
      break;
    case FS83_TOO_MANY:
      r->ferr = FERR_TOO_MANY_TEMPLATES;
      log_verbosefx("fs83_poll", "8e. Error %d loading user (Too many identify templates) \n", r->error);
      break;
    case QUELT_ERROR_MALFORMED:
      break;  // FERR_COMMS already set
    // A status not listed above is reported as no match, so it does not admit anyone.
    default:
      r->ferr = FERR_NO_MATCH;
      log_verbosefx("fs83_poll", "8f. Error %d loading user (Unknown error) \n", r->error);
  }
  // Every outcome starts over with the finger check.
  r->pollmode = 0;
}

// Counterpart of enroll_send for pollmode, with the time limit chosen per step.
void poll_send(fp_reader* r, int p_cmd, int32_t p_param1, int32_t p_flag, int64_t p_timeout_s,
               int32_t p_next) {
  set_request(r, p_cmd, p_param1, 0, p_flag);
  fs83_send_command(r, p_timeout_s);
  r->pollmode = p_next;
}

}  // namespace

// Template checksums computed here after an upload, a download or a listing all use this function,
// so their values can be compared.
extern "C" uint32_t fs83_template_crc(const unsigned char* p_fp, int32_t p_len) {
  return unitloop_template_crc(p_fp, p_len, FS83_CRC_OFFSET);
}

extern "C" void fs83_reset(fp_reader* p_reader) { funcs_reset(p_reader); }

extern "C" void fs83_enroll(fp_reader* p_reader, int32_t p_card) { funcs_enroll(p_reader, p_card); }

extern "C" void fs83_init(fp_reader* p_reader) {
  fs83_get_stats(p_reader);
  // Drops a list left from earlier use; fs83_get_list has to run again before gfirstuser holds
  // users.
  free_list();
}

extern "C" void fs83_get_stats(fp_reader* p_reader) {
  fp_reader* r = p_reader;
  r->firmvermajor = 0;
  imm(r, FS83_CMD_VERSION, 0, 0, 0);
  // Major number in the upper 16 bits, minor in the lowest byte: 0x0003000C is logged as 3.012.
  // The unsigned cast keeps a set top bit from spreading during the shift.
  r->firmvermajor = int32_t(uint32_t(r->param1) >> 16);
  r->firmverminor = r->param1 & 0xFF;
  log_verbosefx(__func__, "FS83:[%d] Firmware version: %d.%03d, Hardware version: %d.%03d, Err=%d \n",
                r->readerid, r->firmvermajor, r->firmverminor, int32_t(uint32_t(r->param2) >> 16),
                r->param2 & 0xFF, r->ferr);
  // The version values must be taken out before this, because the second exchange overwrites
  // param1 and param2.
  imm(r, FS83_CMD_FREE, 0, 0, 0);
  r->freeram = r->param1;
  log_verbosefx(__func__, "FS83:[%d] Free RAM: %d (pages) \n", r->readerid, r->freeram);
  unitloop_stats_done(r);
}

// Modes 0 and 1 look for a finger, 2 and 3 take the image, 4 and 5 process it, 6 or 7 starts the
// search and 8 takes its result. A running enrolment goes first and leaves pollmode where it was.
extern "C" void fs83_poll(fp_reader* p_reader) {
  fp_reader* r = p_reader;
  if (unitloop_poll_held(r, __func__)) return;
  if (r->enrollmode != 0) {
    fs83_enroll_poll(r);
    return;
  }
  switch (r->pollmode) {
    case 0:
      poll_send(r, FS83_CMD_FINGER, 0, 0, kLongS, 1);
      return;
    case 1:
      if (await_reply(r)) r->pollmode = r->error == FS83_OK ? 2 : 0;
      return;
    case 2:
      poll_send(r, FS83_CMD_IMAGE, 0, 0, kLongS, 3);
      return;
    case 3:
      if (await_reply(r)) {
        if (r->error == FS83_OK) r->pollmode = 4;
        else r->pollmode = r->error == QUELT_ERROR_MALFORMED ? 0 : 2;
      }
      return;
    case 4:
      // poll_send has already set pollmode to 5, so the fall through tries for the reply in this
      // same call and later polls resume there.
      poll_send(r, FS83_CMD_PROCESS, 0, 0, kReplyS, 5);
      [[fallthrough]];
    case 5:
      if (await_reply(r)) poll_processed(r);
      return;
    case 6:
      // Flag 1 with id 0 searches all users; mode 7 sends flag 0 with the one card to compare.
      poll_send(r, FS83_CMD_SEARCH, 0, 1, kLongS, 8);
      return;
    case 7:
      poll_send(r, FS83_CMD_SEARCH, r->verifycard, 0, kLongS, 8);
      return;
    case 8:
      if (await_reply(r)) poll_searched(r);
      return;
    default:
      // An unknown mode returns to the start so that polling cannot get stuck in it.
      r->pollmode = 0;
  }
}

// Leaves the unit's status in r->error as well as setting ferr; fs83_store_template reads it to
// decide on its second try.
extern "C" void fs83_delete_template(fp_reader* p_reader, int32_t p_card) {
  fp_reader* r = p_reader;
  r->ferr = 0;
  imm(r, FS83_CMD_DELETE, p_card, 0, 0);
  switch (r->error) {
    case FS83_OK: break;
    case FS83_ABSENT: r->ferr = FERR_USER_ABSENT; break;
    default: unitloop_fault(r, __func__, unitloop_log::none);
  }
}

extern "C" void fs83_delete_all(fp_reader* p_reader) {
  fp_reader* r = p_reader;
  r->ferr = 0;
  imm(r, FS83_CMD_DELETE_ALL, 0, 0, 0);
  if (r->error != FS83_OK) unitloop_fault(r, __func__, unitloop_log::none);
}

namespace {

// The faults a template transfer meets either way; p_checksum and p_other
// choose the lines logged for a refused checksum and for the rest.
void transfer_fault(fp_reader* r, const char* p_fn, unitloop_log p_checksum, unitloop_log p_other) {
  switch (r->error) {
    case FS83_CHECKSUM:
      unitloop_checksum_refused(r, p_fn, p_checksum);
      return;
    case FS83_TIMEOUT:
      log_errorfx(p_fn, "Timeout sending error \n");
      r->ferr = FERR_TIMEOUT_SENDING;
      return;
    default:
      unitloop_fault(r, p_fn, p_other);
  }
}

// One try of fs83_put_template; true when its outcome stands.
bool put_try(fp_reader* r, int32_t p_card) {
  static const char* fn = "fs83_put_template";
  // An empty template means the card should have none in the unit, so it is deleted, and an absent
  // user does not count as a fault.
  if (r->fplen == 0) {
    fs83_delete_template(r, p_card);
    r->error = 0;
    r->ferr = 0;
    return false;
  }
  // Returns true because another try would meet the same length. The test also protects
  // fs83_send_fp, which turns fplen into an unsigned size.
  if (r->fplen < 0 || r->fplen > QUELT_FP_SIZE) {
    log_errorfx(fn, "template length %d out of range, not sent\n", r->fplen);
    r->ferr = FERR_UNKNOWN;
    return true;
  }
  // An upload takes two commands: this one announces the length in param2 and sends the bytes,
  // then fs83_store_template files them under the card.
  imm(r, FS83_CMD_RECEIVE, 0, r->fplen, 0, true);
  switch (r->error) {
    case FS83_OK:
      fs83_store_template(r, p_card, 0);
      if (r->ferr == 0)
        r->fpcrc = fs83_template_crc(r->fp, r->fplen);
      else
        log_errorfx(fn, "store template error %d\n", r->ferr);
      // A failed store stands as well, with its ferr; only a failed transfer is tried again.
      return true;
    default:
      transfer_fault(r, fn, unitloop_log::send, unitloop_log::send);
      return false;
  }
}

// One try of the download of fs83_get_user (p_user: an empty unit or an
// absent user ends the tries) and of fs83_get_template (every failure
// tries again).  True when its outcome stands.
bool download_try(fp_reader* r, int32_t p_card, bool p_user) {
  const char* fn = p_user ? "fs83_get_user" : "fs83_get_template";
  imm(r, FS83_CMD_READ, p_card, 0, 0);
  switch (r->error) {
    case FS83_OK:
      // Sets fplen, which the checksum on the next line needs.
      take_template(r);
      r->fpcrc = fs83_template_crc(r->fp, r->fplen);
      r->ferr = 0;
      return true;
    case FS83_EMPTY:
      if (p_user) {
        log_errorfx(fn, "No Fingerprints in reader\n");
        r->ferr = FERR_READER_EMPTY;
        return true;
      }
      // For fs83_get_template an empty unit is one more failure to try again.
      r->ferr = FERR_UNKNOWN;
      return false;
    case FS83_ABSENT:
      r->ferr = FERR_USER_ABSENT;
      if (p_user) log_errorfx(fn, "Unknown User ID %d b\n", p_card);
      // Ends the tries for fs83_get_user and asks for another for fs83_get_template; ferr is the
      // same in both.
      return p_user;
    default:
      transfer_fault(r, fn, unitloop_log::receive, p_user ? unitloop_log::receive : unitloop_log::none);
      return false;
  }
}

}  // namespace

// The lambda's result tells the retry loop whether to stop, and the last try leaves its outcome in
// ferr.
extern "C" void fs83_put_template(fp_reader* p_reader, int32_t p_card) {
  unitloop_retry(p_reader, [&] { return put_try(p_reader, p_card); });
}

extern "C" void fs83_get_user(fp_reader* p_reader, int32_t p_card) {
  unitloop_retry(p_reader, [&] { return download_try(p_reader, p_card, true); });
}

extern "C" void fs83_get_template(fp_reader* p_reader, int32_t p_card) {
  unitloop_retry(p_reader, [&] { return download_try(p_reader, p_card, false); });
}

extern "C" void fs83_get_list(fp_reader* p_reader) {
  fp_reader* r = p_reader;
  // Each call lists the unit afresh; keeping the old nodes would repeat
  // every user once per call.
  free_list();
  imm(r, FS83_CMD_LIST, 0, 0, 1);
  if (r->error != FS83_OK) {
    log_errorfx(__func__, "user list not read, status %d\n", r->error);
    return;
  }
  // param2 is the data length in bytes and an entry takes 12, so 36 bytes are 3 users.
  // check_header has already bounded the length to the buffer.
  int32_t entries = r->param2 / 12;
  for (int32_t i = 0; i < entries; ++i) {
    const unsigned char* e = r->buffer + FS83_PACKET_SIZE + 12 * i;
    auto* node = static_cast<fp_userlist*>(std::calloc(1, sizeof(fp_userlist)));
    if (!node) {
      log_errorfx(__func__, "Error: Out of memory C in fs83_get_list()\n");
      // The users read so far stay in the list and still get their checksums below.
      break;
    }
    node->idlow = get_le32(e);
    node->idhigh = get_le32(e + 4);
    node->type = get_le32(e + 8);
    // Undoes user_flags: type 7 gives level 3 and identify 1.
    node->seclevel = node->type & 3;
    node->identify = node->type >> 2;
    // Each node goes in at the front, so the list runs in the reverse of the unit's order.
    node->next = gfirstuser;
    if (gfirstuser) gfirstuser->previous = node;
    gfirstuser = node;
  }
  // A separate pass, because every read reply overwrites the buffer the list entries were taken
  // from.
  for (fp_userlist* node = gfirstuser; node; node = node->next) {
    imm(r, FS83_CMD_READ, node->idlow, node->idhigh, 0);
    if (r->error != FS83_OK) {
      log_errorfx(__func__, "template of user %d not read, status %d\n", node->idlow, r->error);
      // One unreadable template does not stop the listing; its fpcrc keeps the 0 from calloc.
      continue;
    }
    // Computed straight from the receive buffer, so a template held in r->fp is not disturbed.
    node->fpcrc = fs83_template_crc(r->buffer + FS83_PACKET_SIZE, r->param2);
  }
}
