// Enrolment on a Lumidigm unit: one send or receive per poll, the unit's
// prompts as language words, the finished record downloaded, and on request
// the finger's image rated by the outside NFIQ script.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "funcs.h"
#include "lumidigm.h"
#include "lumidigm_impl.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/runner.h"
#include "v100.h"
#include "xmodem.h"

namespace {

// Counts failures since the last reset of enroll_errors, which the starting state and most good
// replies perform, so scattered failures do not add up.
constexpr int32_t kReceiveFailures = 10;

// Language words shown during enrolment.
constexpr int32_t MSG_PLACE = 37, MSG_SAMPLE = 17, MSG_WAIT = 16, MSG_MOVE = 335,
                  MSG_POSITION_OK = 2, MSG_IMAGE = 225, MSG_QUALITY = 218;

// Most exchanges take a send state and a receive state, so a poll does one half and returns. The
// usual path is 1, 2, 4, then 5 and 6 with a visit to 10 for each progress report, then 7 and 8.
// States 20 to 25 delete the old record and reload the database before going back to 2, and 40 to
// 45 run only when the image is to be rated. Mode 0 means no enrolment is running.
enum EnrollState : int32_t {
  E_START = 1, E_SEND_ENROLL = 2, E_FINGER = 3, E_RECV_ENROLL = 4, E_SEND_STATUS = 5,
  E_RECV_STATUS = 6, E_SEND_RECORD = 7, E_RECV_RECORD = 8, E_PROGRESS = 10, E_FAILED = 11,
  E_SEND_DELETE = 20, E_RECV_DELETE = 21, E_SEND_RELOAD = 22, E_RECV_RELOAD = 23,
  E_SEND_RELOAD_STATUS = 24, E_RECV_RELOAD_STATUS = 25, E_SEND_IMAGE = 40, E_RECV_IMAGE = 41,
  E_WRITE_IMAGE = 42, E_RATE = 43, E_READ_RATING = 44, E_DONE = 45
};

const char* const kFn = "lumidigm_enroll_poll";

// Mode 0 hands later polls back to identification, but lumidigm_poll steps nothing while ferr is
// still set, so the error is held until it is cleared.
void end_with(fp_reader* r, int32_t p_ferr) {
  r->ferr = p_ferr;
  r->enrollmode = 0;
}

// The record owns the image buffer. Clearing the pointer lets release_template run after
// write_image has already released the image, since free does nothing on null.
void release_image(fp_reader* r) {
  std::free(r->enroll_image);
  r->enroll_image = nullptr;
}

// The image could not be rated: the template goes out without a quality.
void release_template(fp_reader* r) {
  // fplen has to come back from enroll_fplentemp here: recv_record parked the template length
  // there and zeroed fplen because the image transfer reports its own length in the same field.
  release_image(r);
  r->imageq = 0;
  r->fplen = r->enroll_fplentemp;
  r->enrollmode = 0;
}

// Judges the v100 send made just before it through r->error, so no other exchange may come between
// the two. A failed send is not retried: the enrolment ends with FERR_COMMS.
void sent(fp_reader* r, int32_t p_next, bool p_log = true) {
  if (r->error == V100_TX_OK) {
    r->ferr = FERR_NONE;
    r->enrollmode = p_next;
    return;
  }
  if (p_log) log_errorfx(kFn, "Send error. Enrollmode: %d\n", r->enrollmode);
  end_with(r, FERR_COMMS);
}

// A failed receive: back to p_back, the eleventh in a row ends the enrolment.
void receive_failed(fp_reader* r, int32_t p_back, const char* p_text, bool p_drain) {
  log_errorfx(kFn, p_text, r->enrollmode);
  if (p_drain) xmodem_cancel_incoming(r);
  // With a limit of 10, the tenth failure still goes back to p_back and the eleventh makes the
  // count 11 and ends the enrolment.
  if (++r->enroll_errors > kReceiveFailures) {
    if (r->enrollmode == E_RECV_IMAGE) release_image(r);
    end_with(r, FERR_COMMS);
    return;
  }
  r->enrollmode = p_back;
}

// States 4, 21 and 23: error replies of GEN_OK and busy count as done.
bool received_accepting(fp_reader* r, int32_t p_back, bool p_drain) {
  // This must run before r->error is read, because it is what turns the tolerated replies into
  // V100_TX_OK.
  lumi::accept_busy(r);
  if (r->error == V100_TX_OK) {
    r->ferr = FERR_NONE;
    r->enroll_errors = 0;
    return true;
  }
  // The unit did answer, but with a refusal, so the enrolment ends at once. Only missing or
  // damaged replies go on to the counted retries.
  if (r->error == V100_TX_WRONG_REPLY) {
    log_errorfx(kFn, "V100 error. Enrollmode: %d\n", r->enrollmode);
    end_with(r, FERR_COMMS);
    return false;
  }
  receive_failed(r, p_back, "Receive error. Enrollmode: %d\n", p_drain);
  return false;
}

// Samples are numbered from 1 and the counters from 0. A number outside 1 to 3 gives 0 instead of
// reading past the array.
int32_t beep_of(const fp_reader* r, uint32_t p_sample) {
  return p_sample >= 1 && p_sample <= 3 ? r->enroll_beep[p_sample - 1] : 0;
}

// Works on the statusacq and statusparam that recv_status stored one poll earlier; during progress
// statusparam is the sample number. recv_status has already set the message to 0, so a case that
// assigns none leaves it at 0.
void progress(fp_reader* r) {
  const uint32_t sample = r->statusparam;
  int32_t next = E_SEND_STATUS;
  switch (r->statusacq) {
    case ACQ_DONE:
    case ACQ_TIMEOUT:
    case ACQ_CANCELLED_BY_USER:
    case ACQ_LATENT_DETECTED: r->enrollmessage = MSG_SAMPLE; break;
    case ACQ_PROCESSING:
      r->enrollmessage = MSG_SAMPLE;
      // Each counter holds how many processing reports its sample has had, and a counter standing
      // at exactly 1 makes the message negative. Counters 1,0,0 give -17, then 2,0,0 give 17, and
      // the first report of the second sample, 2,1,0, gives -17 again.
      if (sample >= 1 && sample <= 3) ++r->enroll_beep[sample - 1];
      for (int32_t b : r->enroll_beep)
        if (b == 1) r->enrollmessage = -MSG_SAMPLE;
      // enroll_isfinger makes this detour through E_FINGER happen once per enrol command; later
      // reports go straight back to asking for status.
      if (sample == 1 && r->enroll_isfinger == 0) {
        r->enroll_isfinger = 1;
        next = E_FINGER;
      }
      break;
    case ACQ_BUSY:
      // Once this sample has been seen processing, a busy report no longer asks the user to wait.
      if (beep_of(r, sample) == 0) r->enrollmessage = MSG_WAIT;
      break;
    case ACQ_NO_FINGER_PRESENT: r->enrollmessage = MSG_WAIT; break;
    case ACQ_FINGER_POSITION_OK: r->enrollmessage = MSG_POSITION_OK; break;
    case ACQ_NOOP: r->enrollmessage = 0; break;
    default:
      if (r->statusacq >= ACQ_MOVE_FINGER_UP && r->statusacq <= ACQ_MOVE_FINGER_RIGHT)
        r->enrollmessage = MSG_MOVE;
      break;
  }
  r->enrollmode = next;
}

// Sorts the error code into an ending or a recovery. With next left at 0 the enrolment is over and
// ferr says why; the two recoveries keep ferr as it was and name the state to go on with.
void failed(fp_reader* r) {
  log_verbosefx(kFn, "Error status: %x\n", r->statusparam);
  int32_t next = 0, ferr = FERR_UNKNOWN;
  switch (r->statusparam) {
    case ERROR_ENROLLMENT_QUALIFICATION: ferr = FERR_BAD_IMAGE; break;
    case ERROR_SPOOF_DETECTED: ferr = FERR_SPOOF; break;
    case ERROR_DB_DOES_NOT_EXIST: ferr = FERR_DB_ERROR; break;
    case ERROR_ID_USER_EXISTS:
    // The card already has a record on the unit: it is deleted, the database reloaded and the
    // enrolment sent again, so the new record replaces the old one.
    case ERROR_ID_USER_FINGERS_FULL: ferr = r->ferr; next = E_SEND_DELETE; break;
    case ERROR_ID_DB_FULL:
    case ERROR_ID_USERS_FULL: ferr = FERR_DB_FULL; break;
    // The reload decides: an error now would stop the poll from stepping it.
    case ERROR_ID_DB_NOT_LOADED: ferr = r->ferr; next = E_SEND_RELOAD; break;
    case ERROR_ID_DUPLICATE: ferr = FERR_DUPLICATE; break;
    case ERROR_CAPTURE_TIMEOUT: ferr = FERR_CAPTURE_TIMEOUT; break;
    case ERROR_CAPTURE_LATENT: ferr = FERR_LATENT; break;
    case ERROR_CAPTURE_CANCELLED: ferr = FERR_CAPTURE_CANCELLED; break;
    default: break;
  }
  r->ferr = ferr;
  r->enrollmode = next;
}

void recv_status(fp_reader* r) {
  r->enrollmessage = 0;
  v100_get_op_status(r, V100_RECV);
  if (r->error != V100_TX_OK) {
    receive_failed(r, E_SEND_STATUS, "Receive error. Enrollmode: %d\n", true);
    return;
  }
  r->ferr = FERR_NONE;
  log_verbosefx(kFn, "Enroll status %x %x\n", r->statusmode, r->statusparam);
  log_verbosefx(kFn, "Acq (d) %d\n", r->statusacq);
  // A status about some other command says nothing about this enrolment, so it ends here instead
  // of being read as progress.
  if (r->statuscmd != CMD_ID_ENROLL_USER_RECORD) {
    end_with(r, FERR_UNKNOWN);
    return;
  }
  switch (r->statusmode) {
    case OP_COMPLETE: r->enroll_errors = 0; r->enrollmode = E_SEND_RECORD; break;
    case OP_ERROR: r->enroll_errors = 0; r->enrollmode = E_FAILED; break;
    case OP_IN_PROGRESS: r->enroll_errors = 0; r->enrollmode = E_PROGRESS; break;
    // No reply is owed for this status: ask again.
    default: r->enrollmode = E_SEND_STATUS; break;
  }
}

// Completes the enrolment proper. With enrolltype 0 the downloaded record is the whole result and
// fplen stays as its length; otherwise the image is fetched next.
void recv_record(fp_reader* r) {
  r->enrollmessage = 0;
  v100_get_user(r, r->card, V100_RECV);
  if (r->error != V100_TX_OK) {
    receive_failed(r, E_SEND_RECORD, "Receive error. Enrollmode: %d\n", true);
    return;
  }
  r->ferr = FERR_NONE;
  if (r->enrolltype == 0) {
    r->enrollmode = 0;
    return;
  }
  // The length moves aside before the image request, because v100_get_image overwrites fplen. Each
  // later path that finishes with a template copies it back.
  r->enroll_fplentemp = r->fplen;
  r->fplen = 0;
  r->enroll_errors = 0;
  r->enrollmode = E_SEND_IMAGE;
}

// Selecting the database only starts the load, so its status is asked for until the unit reports
// completion. Only then is the enrol command sent again.
void recv_reload_status(fp_reader* r) {
  v100_get_op_status(r, V100_RECV);
  if (r->error != V100_TX_OK) {
    receive_failed(r, E_SEND_RELOAD_STATUS, "Received error packet. Enrollmode: %d\n", true);
    return;
  }
  r->ferr = FERR_NONE;
  if (r->statuscmd != CMD_ID_SET_WORKING_DB) {
    end_with(r, FERR_UNKNOWN);
    return;
  }
  switch (r->statusmode) {
    case OP_COMPLETE: r->enroll_errors = 0; r->enrollmode = E_SEND_ENROLL; break;
    case OP_ERROR: end_with(r, FERR_DB_ERROR); break;
    default: r->enrollmode = E_SEND_RELOAD_STATUS; break;
  }
}

void recv_image(fp_reader* r) {
  r->enrollmessage = MSG_IMAGE;
  unsigned char* image = v100_get_image(r, V100_RECV);
  if (image) {
    // From here the record owns the buffer, and release_image must free it on each way out.
    r->enroll_image = image;
    r->enroll_imagelen = r->fplen;
    r->fplen = 0;
    r->ferr = FERR_NONE;
    r->enroll_errors = 0;
    r->enrollmode = E_WRITE_IMAGE;
    return;
  }
  if (r->error == V100_TX_WRONG_REPLY) {
    uint16_t arg = v100_reply_arg(r);
    if (arg == GEN_OK) log_verbosefx(kFn, "GEN_OK\n");
    else if (arg == GEN_ERROR_APP_BUSY) log_verbosefx(kFn, "GEN_APP\n");
    log_errorfx(kFn, "image is null.\n");
    // The unit answered without an image. The template is already downloaded, so the enrolment
    // still succeeds, only without a rating; other refusals count as a comms failure.
    if (arg == GEN_OK || arg == GEN_ERROR_APP_BUSY) {
      release_template(r);
    } else {
      log_errorfx(kFn, "V100 error. Enrollmode: %d\n", r->enrollmode);
      end_with(r, FERR_COMMS);
    }
    return;
  }
  log_errorfx(kFn, "Received error packet %d. Enrollmode: %d\n", r->error, r->enrollmode);
  if (++r->enroll_errors > kReceiveFailures) {
    end_with(r, FERR_COMMS);
    return;
  }
  r->enrollmode = E_SEND_IMAGE;
}

// The image as the script reads it: no reply header, no type and size words.
void write_image(fp_reader* r) {
  r->enrollmessage = MSG_QUALITY;
  std::string path = root_path(LUMIDIGM_IMAGE_FILE);
  // O_TRUNC drops a longer earlier image whose tail would otherwise remain, and O_NOFOLLOW makes
  // the open fail if the last path component is a symbolic link.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || !r->enroll_image) {
    log_errorfx(kFn, "open error\n");
    if (fd >= 0) close(fd);
    release_template(r);
    return;
  }
  // The mode given to open applies only when the file is created, so a file left with wider
  // permissions is narrowed here.
  fchmod(fd, 0600);
  ssize_t n = r->enroll_imagelen > 0 ? write(fd, r->enroll_image + 20, size_t(r->enroll_imagelen)) : 0;
  // errno is kept before close, which may change it.
  int err = n < 0 ? errno : 0;
  close(fd);
  // A short write counts as a failure, as does an empty image, so the script is never started on a
  // partial file.
  int items = n == r->enroll_imagelen && n > 0 ? 1 : 0;
  log_verbosefx(kFn, "write items; %d. Errno: %d fplen: %d image: %u\n", items, err,
                r->enroll_imagelen, unsigned(uintptr_t(r->enroll_image)));
  release_image(r);
  if (!items) {
    log_errorfx(kFn, "size error\n");
    release_template(r);
    return;
  }
  r->enrollmode = E_RATE;
}

// The script gets no arguments: it and this code meet only through the two fixed files. Its
// outcome is not looked at here, since a run that writes no rating leaves read_rating without a
// file and the template goes out unrated.
void rate(fp_reader* r) {
  r->enrollmessage = MSG_QUALITY;
  // A rating left from an earlier image must not pass for this one.
  std::string out = root_path(LUMIDIGM_NFIQ_FILE);
  unlink(out.c_str());
  log_verbosefx(kFn, "nfiq...[%s]\n", LUMIDIGM_NFIQ_SCRIPT);
  const char* const argv[] = {LUMIDIGM_NFIQ_SCRIPT, nullptr};
  runner_exec(argv, nullptr, nullptr);
  r->enrollmode = E_READ_RATING;
}

// Only the first byte of the script's output matters. A missing or empty file does not fail the
// enrolment, it only gives the template a quality of 0.
void read_rating(fp_reader* r) {
  r->enrollmessage = 0;
  std::string path = root_path(LUMIDIGM_NFIQ_FILE);
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    log_errorfx(kFn, "open error\n");
    release_template(r);
    return;
  }
  unsigned char b = 0;
  ssize_t n = read(fd, &b, 1);
  int err = n < 0 ? errno : 0;
  close(fd);
  log_verbosefx(kFn, "read items; %d. Errno: %d temp: %c \n", n == 1 ? 1 : 0, err,
                n == 1 ? b : ' ');
  if (n != 1) {
    log_errorfx(kFn, "size error\n");
    release_template(r);
    return;
  }
  // The low four bits turn an ASCII digit into its value: '3' is 0x33 and gives 3, which
  // lumidigm_imageq then converts to the quality kept in the record.
  r->imageq = lumidigm_imageq(b & 0x0F);
  log_verbosefx(kFn, "imageq: %d\n", r->imageq);
  r->fplen = r->enroll_fplentemp;
  r->enrollmode = E_DONE;
}

}  // namespace

extern "C" void lumidigm_enroll(fp_reader* p_reader, int32_t p_card) {
  if (!p_reader) return;
  funcs_enroll(p_reader, p_card);
}

// Runs one state per call. lumidigm_poll calls it only while fnew and ferr are both 0, so a state
// that means to continue must leave ferr at 0 or the next step never comes.
extern "C" void lumidigm_enroll_poll(fp_reader* r) {
  if (!r) return;
  log_verbosefx(kFn, "Begin Enrollmode %d\n", r->enrollmode);
  switch (r->enrollmode) {
    case E_START:
      r->enrollmessage = MSG_PLACE;
      r->enroll_isfinger = 0;
      r->enroll_errors = 0;
      lumidigm_comm_known_state(r);
      r->imageq = 0;
      // An image still held from an enrolment that was broken off is freed before a new one can
      // replace the pointer.
      release_image(r);
      if (r->ferr == 0) {
        r->enrollmode = E_SEND_ENROLL;
      } else {
        log_errorfx(kFn, "Send error. Enrollmode: %d\n", r->enrollmode);
        end_with(r, FERR_COMMS);
      }
      break;
    case E_SEND_ENROLL:
      // This state is entered again after a reload or a lost reply, and the unit then starts over
      // at the first sample, so the counters must start over too.
      r->enroll_beep[0] = r->enroll_beep[1] = r->enroll_beep[2] = 0;
      r->enroll_isfinger = 0;
      v100_enroll_user(r, V100_SEND);
      sent(r, E_RECV_ENROLL);
      break;
    case E_FINGER:
      if (r->statusparam == ERROR_ID_USER_EXISTS) {
        r->enroll_errors = 0;
        r->enrollmode = E_SEND_DELETE;
      } else {
        r->enrollmessage = 0;
        r->enrollmode = E_SEND_STATUS;
      }
      break;
    case E_RECV_ENROLL:
      r->enrollmessage = 0;
      v100_enroll_user(r, V100_RECV);
      if (received_accepting(r, E_SEND_ENROLL, true)) r->enrollmode = E_SEND_STATUS;
      break;
    case E_SEND_STATUS:
      r->enrollmessage = 0;
      v100_get_op_status(r, V100_SEND);
      sent(r, E_RECV_STATUS);
      break;
    case E_RECV_STATUS: recv_status(r); break;
    case E_SEND_RECORD:
      r->enroll_isfinger = 0;
      r->enrollmessage = MSG_PLACE;
      v100_get_user(r, r->card, V100_SEND);
      sent(r, E_RECV_RECORD);
      break;
    case E_RECV_RECORD: recv_record(r); break;
    case E_PROGRESS: progress(r); break;
    case E_FAILED: failed(r); break;
    case E_SEND_DELETE:
      r->enrollmessage = 0;
      v100_delete_user_record(r, r->card, V100_SEND);
      sent(r, E_RECV_DELETE, false);
      break;
    case E_RECV_DELETE:
      v100_delete_user_record(r, r->card, V100_RECV);
      // A failed receive here comes back to this same state and listens again, without draining
      // the line or sending the delete a second time.
      if (received_accepting(r, E_RECV_DELETE, false)) r->enrollmode = E_SEND_RELOAD;
      break;
    case E_SEND_RELOAD:
      v100_set_working_db(r, LUMIDIGM_GROUP, V100_SEND);
      sent(r, E_RECV_RELOAD, false);
      break;
    case E_RECV_RELOAD:
      v100_set_working_db(r, LUMIDIGM_GROUP, V100_RECV);
      if (received_accepting(r, E_SEND_RELOAD, true)) r->enrollmode = E_SEND_RELOAD_STATUS;
      break;
    case E_SEND_RELOAD_STATUS:
      v100_get_op_status(r, V100_SEND);
      sent(r, E_RECV_RELOAD_STATUS);
      break;
    case E_RECV_RELOAD_STATUS: recv_reload_status(r); break;
    case E_SEND_IMAGE:
      r->enrollmessage = MSG_IMAGE;
      v100_get_image(r, V100_SEND);
      sent(r, E_RECV_IMAGE);
      break;
    case E_RECV_IMAGE: recv_image(r); break;
    case E_WRITE_IMAGE: write_image(r); break;
    case E_RATE: rate(r); break;
    case E_READ_RATING: read_rating(r); break;
    case E_DONE: r->enrollmode = 0; break;
    default: break;
  }
}
