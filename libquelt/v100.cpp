/*
 * Builds request packets from the fields of the reader record, sends them over USB or XMODEM and
 * checks the replies. Most commands fill the record through run, which calls transmit; transmit
 * sends, receives or does both according to usage and leaves the outcome in error. Replies land in
 * the record's buffer with their length in bufferplace, except images, which get a buffer of their
 * own. A command can thus be sent in one call and its reply collected by a second call with
 * V100_RECV. Reply fields are decoded only when error is V100_TX_OK and the usage included
 * receiving.
 */
#include "v100.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "funcs.h"
#include "platform/log.h"
#include "platform/tools.h"
#include "vcusb.h"
#include "xmodem.h"

namespace {

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

bool usb(const fp_reader* r) { return r->com_port == READER_PORT_USB; }

// The slow commands get three times the serial answer windows.
int32_t multiplier(int32_t p_command) {
  switch (p_command) {
    case CMD_GET_OP_STATUS:
    case CMD_GET_ACQ_STATUS:
    case CMD_ID_DELETE_USER_RECORD:
    case CMD_ID_SET_USER_RECORD: return 3;
    default: return 1;
  }
}

// The request of the record as a packet; empty when its payload length is
// outside what the record can hold.
std::vector<unsigned char> build_packet(const fp_reader* r) {
  // param2 picks the source: 0 takes the small data area, anything else the larger template area.
  // The length and its limit must come from the same choice.
  const unsigned char* payload = r->param2 ? r->fp : r->data;
  int32_t len = r->param2 ? r->fplen : r->datalen;
  int32_t room = r->param2 ? QUELT_FP_SIZE : QUELT_DATA_SIZE;
  // Checked before the vector is sized, since a negative length would turn into a huge size_t. The
  // empty result makes send_packet return -2 with nothing sent.
  if (len < 0 || len > room) {
    log_errorfx("v100_build_packet", "payload of %d bytes refused (0 to %d)\n", len, room);
    return {};
  }
  // Twelve header bytes and two closing bytes that stay zero; a payload of one byte therefore
  // makes a packet of 15.
  std::vector<unsigned char> p(size_t(len) + 14, 0);
  p[0] = 0x0D;
  p[1] = 0x56;
  put32(&p[2], uint32_t(r->command));
  // Only the low 16 bits of param1 travel, low byte first.
  p[6] = static_cast<unsigned char>(r->param1);
  p[7] = static_cast<unsigned char>(r->param1 >> 8);
  put32(&p[8], uint32_t(len));
  if (len > 0) std::memcpy(&p[12], payload, size_t(len));
  return p;
}

int32_t send_packet(fp_reader* r) {
  std::vector<unsigned char> p = build_packet(r);
  if (p.empty()) return -2;
  int32_t rc = usb(r) ? vcusb_send(r, p.data(), int32_t(p.size()))
                      : xmodem_send(r, p.data(), int32_t(p.size()));
  // Noted even when the send failed, because the unit may have taken the request and still answer.
  // v100_cancel_incoming relies on it for USB.
  r->lasttx = 1;
  return rc;
}

int32_t recv_packet(fp_reader* r, unsigned char* p_dest, int32_t p_cap) {
  // Cleared before the transfer, so a failed receive does not leave the length of an earlier
  // reply.
  r->bufferplace = 0;
  if (usb(r)) return vcusb_recv_into(r, p_dest, p_cap);
  return xmodem_recv_into(r, multiplier(r->command), p_dest, p_cap);
}

int32_t send_only(fp_reader* r) {
  int32_t rc = send_packet(r);
  // On the serial line -3 means the unit never asked for the first block, so nothing of the
  // request has arrived and one repeat cannot run it twice.
  if (rc == -3 && !usb(r)) rc = send_packet(r);
  return rc;
}

int32_t recv_only(fp_reader* r, unsigned char* p_dest, int32_t p_cap) {
  int32_t rc = recv_packet(r, p_dest, p_cap);
  // -9 means that no proper announcement came, so no block has been taken and waiting once more
  // loses nothing.
  if (rc == -9 && !usb(r)) rc = recv_packet(r, p_dest, p_cap);
  r->lasttx = 0;
  return rc;
}

int32_t send_recv(fp_reader* r, unsigned char* p_dest, int32_t p_cap) {
  int32_t rc = send_packet(r);
  // After a failed send no reply is awaited and lasttx keeps its value. Neither half is repeated
  // here, unlike in send_only and recv_only.
  if (rc < 0) return rc;
  rc = recv_packet(r, p_dest, p_cap);
  r->lasttx = 0;
  return rc;
}

// Runs the request by usage into p_dest and sets `error`.
void transmit(fp_reader* r, uint32_t p_usage, unsigned char* p_dest, int32_t p_cap) {
  int32_t rc;
  switch (p_usage) {
    case V100_SEND: rc = send_only(r); break;
    case V100_RECV: rc = recv_only(r, p_dest, p_cap); break;
    case V100_SEND_RECV: rc = send_recv(r, p_dest, p_cap); break;
    default:
      log_errorfx("v100_transmission", "usage %u refused\n", p_usage);
      r->error = V100_TX_COMM_FAILED;
      return;
  }
  if (rc != 0) {
    // Silence gets a code of its own, so a caller can tell a unit that has not answered from a
    // broken transfer.
    r->error = rc == -9 ? V100_TX_NO_REPLY : V100_TX_COMM_FAILED;
    return;
  }
  r->error = V100_TX_OK;
  // Nothing was received, so p_dest may still hold an older reply and must not be checked.
  if (p_usage == V100_SEND) return;
  // The command code is read from the header below, so a shorter reply has to be turned away
  // first.
  if (r->bufferplace < V100_HEADER) {
    log_errorfx("v100_transmission", "reply of %d bytes has no header\n", r->bufferplace);
    r->error = V100_TX_COMM_FAILED;
    return;
  }
  // A good reply carries the command it answers. Any other code gives V100_TX_WRONG_REPLY, and the
  // reply stays in p_dest, where its code and argument can be looked at.
  if (le32(p_dest + 2) != uint32_t(r->command)) r->error = V100_TX_WRONG_REPLY;
}

// Sets the request fields and runs it (payload from `data`).
void run(fp_reader* r, int32_t p_cmd, int32_t p_arg, const unsigned char* p_payload,
         size_t p_len, uint32_t p_usage) {
  // Set again for each usage, V100_RECV included, because transmit compares the reply with command
  // and the receive windows depend on it.
  r->command = p_cmd;
  r->param1 = p_arg;
  // Makes build_packet take the payload from data, where it is copied below.
  r->param2 = 0;
  r->flag = 0;
  // Keeps the copy inside data and the length inside what build_packet accepts; a longer payload
  // is cut here.
  if (p_len > QUELT_DATA_SIZE) p_len = QUELT_DATA_SIZE;
  r->datalen = int32_t(p_len);
  // Done for every usage, so a caller that only receives must still pass a readable payload. A
  // null pointer is fine with length 0.
  if (p_len > 0) std::memcpy(r->data, p_payload, p_len);
  transmit(r, p_usage, r->buffer, QUELT_BUFFER_SIZE);
}

bool replied(const fp_reader* r, uint32_t p_usage) {
  return r->error == V100_TX_OK && p_usage != V100_SEND;
}

// Reply payload in the record's buffer.
const unsigned char* payload(const fp_reader* r, int32_t* p_len) {
  return v100_payload(r->buffer, r->bufferplace, p_len);
}

// Copies at most p_cap payload bytes; returns how many.
int32_t copy_payload(const fp_reader* r, int32_t p_skip, unsigned char* p_into, int32_t p_cap) {
  int32_t len = 0;
  const unsigned char* p = payload(r, &len);
  // With 10 payload bytes, a skip of 4 and room for 32, six bytes are copied. A payload no longer
  // than the skip copies nothing and leaves p_into untouched, which is why several callers zero it
  // first.
  len -= p_skip;
  if (len <= 0) return 0;
  if (len > p_cap) len = p_cap;
  std::memcpy(p_into, p + p_skip, size_t(len));
  return len;
}

void user_record(unsigned char* p_rec, int32_t p_card, uint32_t p_instances) {
  std::memset(p_rec, 0, V100_USER_RECORD_SIZE);
  put32(p_rec, 1);
  // The card number is stored as decimal text in a 32-byte field, the form v100_user_id reads
  // back. Any int32_t fits with its NUL.
  std::snprintf(reinterpret_cast<char*>(p_rec + 4), 32, "%d", p_card);
  put32(p_rec + 40, p_instances);
}

void run_user_record(fp_reader* r, int32_t p_cmd, int32_t p_arg, int32_t p_card,
                     uint32_t p_instances, uint32_t p_usage) {
  unsigned char rec[V100_USER_RECORD_SIZE];
  user_record(rec, p_card, p_instances);
  run(r, p_cmd, p_arg, rec, sizeof rec, p_usage);
}

void run_u32(fp_reader* r, int32_t p_cmd, uint32_t p_value, uint32_t p_usage) {
  unsigned char v[4];
  put32(v, p_value);
  run(r, p_cmd, 0, v, sizeof v, p_usage);
}

unsigned char* image_request(fp_reader* r, int32_t p_cmd, const unsigned char* p_payload,
                             size_t p_len, uint32_t p_usage, const char* p_fn) {
  r->command = p_cmd;
  r->param1 = 0;
  r->param2 = 0;
  r->flag = 0;
  r->datalen = int32_t(p_len);
  // No limit is applied here as it is in run, so p_len must fit into data.
  if (p_len > 0) std::memcpy(r->data, p_payload, p_len);
  if (p_usage == V100_SEND) {
    transmit(r, p_usage, r->buffer, QUELT_BUFFER_SIZE);
    return nullptr;
  }
  // On success this buffer goes to the caller, who has to free it. A plain send and every failure
  // return null instead, with error telling why.
  auto* image = static_cast<unsigned char*>(std::calloc(1, V100_IMAGE_BUFFER));
  if (!image) {
    log_errorfx(p_fn, "IMAGE calloc failed!\n");
    r->error = V100_TX_NO_MEMORY;
    return nullptr;
  }
  transmit(r, p_usage, image, V100_IMAGE_BUFFER);
  if (r->error != V100_TX_OK) {
    // An error reply's argument stays readable in the record's buffer.
    std::memcpy(r->buffer, image, V100_HEADER);
    std::free(image);
    return nullptr;
  }
  // The type stands at offset 12, the size at 16 and the image starts at 20, so a reply shorter
  // than 20 bytes has no size to read.
  int32_t size = r->bufferplace >= 20 ? int32_t(le32(image + 16)) : 0;
  int32_t room = r->bufferplace - 20;
  // The stated size is held to what came in: 5000 stated with 1020 bytes received gives 1000. A
  // value that turns negative as int32_t is replaced in the same way.
  if (size < 0 || size > room) size = room < 0 ? 0 : room;
  // The image size is handed back in fplen, overwriting any template length kept there.
  r->fplen = size;
  if (p_cmd == CMD_GET_IMAGE) {
    log_verbosefx(p_fn, "Image type: %d\n", r->bufferplace >= 16 ? int(le32(image + 12)) : 0);
    log_verbosefx(p_fn, "Image size: %d  \n", size);
  } else {
    log_verbosefx(p_fn, "Composite image size: %d  \n", size);
  }
  return image;
}

}  // namespace

// Reads the record's own buffer, so it is meaningful only after a reply has arrived there. A
// successful image reply does not go through that buffer.
extern "C" uint32_t v100_reply_code(const fp_reader* p_reader) { return le32(p_reader->buffer + 2); }

extern "C" uint16_t v100_reply_arg(const fp_reader* p_reader) {
  return uint16_t(p_reader->buffer[6] | p_reader->buffer[7] << 8);
}

extern "C" const unsigned char* v100_payload(const unsigned char* p_buf, int32_t p_place,
                                             int32_t* p_len) {
  // bufferplace counts whole XMODEM blocks with their padding, so the stated length does the
  // cutting: 4 stated in a block of 128 gives 4. If more is stated than arrived, the received
  // count wins, and a reply shorter than the header gives 0.
  int32_t got = p_place - V100_HEADER;
  uint32_t stated = p_place >= V100_HEADER ? le32(p_buf + 8) : 0;
  if (got < 0) got = 0;
  *p_len = stated < uint32_t(got) ? int32_t(stated) : got;
  return p_buf + V100_HEADER;
}

extern "C" int32_t v100_user_id(const unsigned char* p_field) {
  char text[33];
  // The field may fill all 32 bytes without a NUL, so the scan is bounded and the copy has a 33rd
  // byte for the terminator. Text that does not start with a number gives 0.
  size_t n = strnlen(reinterpret_cast<const char*>(p_field), 32);
  std::memcpy(text, p_field, n);
  text[n] = 0;
  return int32_t(std::strtol(text, nullptr, 10));
}

extern "C" void v100_transmission(fp_reader* p_reader, uint32_t usage) {
  if (!p_reader) return;
  transmit(p_reader, usage, p_reader->buffer, QUELT_BUFFER_SIZE);
}

extern "C" int32_t v100_send_command_imm(fp_reader* p_reader, unsigned char* p_buffer) {
  // p_buffer must hold QUELT_BUFFER_SIZE bytes. The transport's code is returned as it is, and the
  // header check made by transmit does not take place.
  return send_recv(p_reader, p_buffer, QUELT_BUFFER_SIZE);
}

extern "C" int32_t v100_send_command(fp_reader* p_reader) { return send_only(p_reader); }

extern "C" int32_t v100_recv_command(fp_reader* p_reader, unsigned char* p_buffer) {
  return recv_only(p_reader, p_buffer, QUELT_BUFFER_SIZE);
}

extern "C" int32_t v100_cancel_incoming(fp_reader* p_reader) {
  if (!p_reader) return 0;
  if (!usb(p_reader)) return xmodem_cancel_incoming(p_reader);
  // On USB there is something to drain only if a request went out and no receive has followed; the
  // serial side is called in any case.
  if (p_reader->lasttx == 0) return 0;
  log_verbosefx(__func__, "LT\n");
  return vcusb_cancel_incoming(p_reader);
}

extern "C" void v100_cmd_get_gpio(fp_reader* r, uint32_t usage) {
  run(r, CMD_GET_GPIO, 0, nullptr, 0, usage);
  if (replied(r, usage)) copy_payload(r, 0, r->gpio, 1);
}

extern "C" void v100_cmd_set_gpio(fp_reader* r, uint32_t usage) {
  run(r, CMD_SET_GPIO, 0, r->gpio, 1, usage);
}

extern "C" void v100_cmd_reset(fp_reader* r, uint32_t usage) {
  run(r, CMD_RESET, 0, nullptr, 0, usage);
}

extern "C" void v100_cmd_cancel(fp_reader* r, uint32_t usage) {
  run(r, CMD_CANCEL_OPERATION, 0, nullptr, 0, usage);
}

extern "C" void v100_cmd_arm(fp_reader* r, uint32_t state, uint32_t usage) {
  run(r, CMD_ARM_TRIGGER, int32_t(state), nullptr, 0, usage);
}

extern "C" void v100_cmd_id_identify(fp_reader* r, uint32_t usage) {
  run(r, CMD_ID_IDENTIFY, 0, nullptr, 0, usage);
}

extern "C" void v100_cmd_id_verify_user_record(fp_reader* r, uint32_t usage) {
  // A negative verifycard, used when only a finger has to be shown, still stands for the card with
  // that number: -1234 is sent as 1234.
  int32_t card = r->verifycard < 0 ? -r->verifycard : r->verifycard;
  run_user_record(r, CMD_ID_VERIFY_USER_RECORD, 0, card, 3, usage);
}

extern "C" void v100_check_acq(fp_reader* r, uint32_t usage) {
  run(r, CMD_GET_ACQ_STATUS, 0, nullptr, 0, usage);
  if (!replied(r, usage)) return;
  // Zeroed so that a short reply reads as zeros in the missing bytes rather than as stack
  // contents.
  unsigned char v[4] = {0, 0, 0, 0};
  copy_payload(r, 0, v, 4);
  r->statusacq = le32(v);
}

extern "C" void v100_get_status(fp_reader* r, uint32_t usage) {
  run(r, CMD_GET_STATUS, 0, nullptr, 0, usage);
  if (!replied(r, usage)) return;
  unsigned char st[32] = {};
  // The first four payload bytes are skipped, so the offsets below count from the fifth. The
  // values are only logged; nothing is stored in the record.
  copy_payload(r, 4, st, sizeof st);
  auto u16 = [&](int off) { return unsigned(st[off] | st[off + 1] << 8); };
  const char* fn = __func__;
  log_verbosefx(fn, "General_Error %x\n", u16(0));
  log_verbosefx(fn, "Service_Error %x\n", u16(2));
  log_verbosefx(fn, "BIT_Error %x\n", u16(4));
  log_verbosefx(fn, "COM_Error %x\n", u16(6));
  log_verbosefx(fn, "Flash_Updater_Status %x\n", u16(10));
}

extern "C" void v100_get_system_metrics(fp_reader* r, uint32_t usage) {
  run(r, CMD_ID_GET_SYSTEM_METRICS, 0, nullptr, 0, usage);
  if (replied(r, usage)) log_verbosefx(__func__, "DB_metric count: %d\n", v100_reply_arg(r));
}

extern "C" void v100_config_com(fp_reader* r, uint32_t baud, uint32_t usage) {
  unsigned char v[8];
  // The value is preceded by its own size in bytes, the same shape v100_set_cmd and
  // v100_set_option send.
  put32(v, 4);
  put32(v + 4, baud);
  run(r, CMD_CONFIG_COMPORT, 0, v, sizeof v, usage);
}

extern "C" void v100_get_config(fp_reader* r, uint32_t usage) {
  run_u32(r, CMD_GET_CONFIG, V100_CONFIG_SIZE, usage);
}

extern "C" void v100_get_cmd(fp_reader* r, unsigned char* p_cmd, uint32_t usage) {
  run(r, CMD_GET_CMD, 0, nullptr, 0, usage);
  // Skips the size in front of the block, mirroring v100_set_cmd. A shorter reply leaves the rest
  // of p_cmd as it was.
  if (replied(r, usage) && p_cmd) copy_payload(r, 4, p_cmd, V100_COMMAND_BLOCK_SIZE);
}

extern "C" void v100_set_cmd(fp_reader* r, const unsigned char* p_cmd, uint32_t usage) {
  unsigned char v[4 + V100_COMMAND_BLOCK_SIZE];
  put32(v, V100_COMMAND_BLOCK_SIZE);
  std::memcpy(v + 4, p_cmd, V100_COMMAND_BLOCK_SIZE);
  run(r, CMD_SET_CMD, 0, v, sizeof v, usage);
}

extern "C" void v100_set_option(fp_reader* r, const unsigned char* p_value, uint32_t p_size,
                                uint32_t usage) {
  unsigned char v[16] = {};
  // At most 12 value bytes fit behind the size, and the size sent is the cut one: 20 becomes 12
  // and a payload of 16.
  if (p_size > 12) p_size = 12;
  put32(v, p_size);
  if (p_size) std::memcpy(v + 4, p_value, p_size);
  // The option is chosen by param1, which the caller sets in the record beforehand.
  run(r, CMD_SET_OPTION, r->param1, v, 4 + p_size, usage);
}

extern "C" void v100_set_parameters(fp_reader* r, const unsigned char* p_params, uint32_t usage) {
  // Always reads 20 bytes from p_params, even when only a reply is to be received.
  run(r, CMD_ID_SET_PARAMETERS, 0, p_params, 20, usage);
}

extern "C" void v100_get_op_status(fp_reader* r, uint32_t usage) {
  run(r, CMD_GET_OP_STATUS, 0, nullptr, 0, usage);
  if (!replied(r, usage)) return;
  unsigned char st[V100_OP_STATUS_SIZE] = {};
  copy_payload(r, 0, st, sizeof st);
  r->statuscmd = le32(st);
  r->statusmode = le32(st + 4);
  r->statusparam = le32(st + 8);
  // The same field v100_check_acq fills, here from the last of the four status words.
  r->statusacq = le32(st + 12);
}

extern "C" void v100_create_db(fp_reader* r, const unsigned char* p_init, uint32_t usage) {
  run(r, CMD_ID_CREATE_DB, 0, p_init, 32, usage);
}

extern "C" void v100_set_working_db(fp_reader* r, uint32_t group, uint32_t usage) {
  run_u32(r, CMD_ID_SET_WORKING_DB, group, usage);
}

extern "C" void v100_delete_db(fp_reader* r, uint32_t group, uint32_t usage) {
  run_u32(r, CMD_ID_DELETE_DB, group, usage);
}

extern "C" void v100_enroll_user(fp_reader* r, uint32_t usage) {
  run_user_record(r, CMD_ID_ENROLL_USER_RECORD, 0, r->card, 3, usage);
}

extern "C" void v100_id_verify_378(fp_reader* r, uint32_t usage) {
  unsigned char v[QUELT_DATA_SIZE];
  user_record(v, r->card, 3);
  int32_t n = r->fplen;
  if (n < 0) n = 0;
  // The template follows the user record in one payload, so it gets only the room the record
  // leaves in data.
  if (n > QUELT_DATA_SIZE - V100_USER_RECORD_SIZE) n = QUELT_DATA_SIZE - V100_USER_RECORD_SIZE;
  std::memcpy(v + V100_USER_RECORD_SIZE, r->fp, size_t(n));
  run(r, CMD_ID_VERIFY_378, 0, v, size_t(V100_USER_RECORD_SIZE + n), usage);
}

extern "C" void v100_id_identify_378(fp_reader* r, uint32_t usage) {
  int32_t n = r->fplen;
  if (n < 0) n = 0;
  run(r, CMD_ID_IDENTIFY_378, 0, r->fp, size_t(n), usage);
}

extern "C" void v100_get_result(fp_reader* r, uint32_t usage) {
  run(r, CMD_ID_GET_RESULT, 0, nullptr, 0, usage);
}

extern "C" void v100_get_template(fp_reader* r, uint32_t usage) {
  run(r, CMD_GET_TEMPLATE, 0, nullptr, 0, usage);
  // fplen changes only with a good reply; after a failure the previous template and its length
  // stay.
  if (replied(r, usage)) r->fplen = copy_payload(r, 0, r->fp, QUELT_FP_SIZE);
}

extern "C" unsigned char* v100_get_composite_image(fp_reader* r, uint32_t usage) {
  return image_request(r, CMD_GET_COMPOSITE_IMAGE, nullptr, 0, usage, __func__);
}

extern "C" unsigned char* v100_get_image(fp_reader* r, uint32_t usage) {
  unsigned char v[4];
  put32(v, IMAGE_WSQ);
  return image_request(r, CMD_GET_IMAGE, v, sizeof v, usage, __func__);
}

extern "C" void v100_set_user_record(fp_reader* r, int32_t card, uint32_t usage) {
  // The card number is written into the record held in fp, which therefore changes. Without a
  // complete user record there is no field to write, and fp is sent as it stands.
  if (r->fplen >= V100_USER_RECORD_SIZE)
    std::snprintf(reinterpret_cast<char*>(r->fp + 4), 32, "%d", card);
  r->command = CMD_ID_SET_USER_RECORD;
  r->param1 = 0;
  // Sends straight from fp, since a record with its templates can be larger than data; run would
  // have copied and cut it.
  r->param2 = 1;
  r->flag = 0;
  transmit(r, usage, r->buffer, QUELT_BUFFER_SIZE);
  // Put back so that a later v100_transmission on the same record takes its payload from data
  // again.
  r->param2 = 0;
}

extern "C" void v100_delete_user_record(fp_reader* r, int32_t card, uint32_t usage) {
  run_user_record(r, CMD_ID_DELETE_USER_RECORD, 1, card, 0, usage);
}

extern "C" void v100_get_user(fp_reader* r, int32_t card, uint32_t usage) {
  run_user_record(r, CMD_ID_GET_USER_RECORD, 0xFFFF, card, 0, usage);
  if (!replied(r, usage)) return;
  r->fplen = copy_payload(r, 0, r->fp, QUELT_FP_SIZE);
  if (r->fplen >= V100_USER_RECORD_SIZE)
    r->fpcrc = tools_crc32(r->fp + V100_USER_RECORD_SIZE, size_t(r->fplen - V100_USER_RECORD_SIZE));
}
