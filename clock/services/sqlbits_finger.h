// Fingerprint templates: the text form in card.fp, storing a unit's
// template, verified loads into one unit, the comparison that repairs a
// unit, and dropping the templates of cards without holder or deleted.
// The database is the master copy; the units hold copies.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
#include <map>
#include <set>
#endif

#ifdef __cplusplus
extern "C" {

// Progress display of the template synchronisation: when p_toggle is 0,
// shows words 165 and 166, the card text and word 2 on all boards.
// Returns the next toggle (0, 1, 0, ...).
int32_t sqlbits_write_message(vm_t* p_vm, int32_t p_toggle, const char* p_card);
#endif

#define SQLBITS_FP_MAX 6300

// Encoded length of p_len bytes (five byte values take two characters).
int32_t sqlbits_encoded_length(const unsigned char* p_src, int32_t p_len);
// Encodes into p_dest (room for the encoded length plus a NUL); returns the
// encoded length.
int32_t sqlbits_encode_db(char* p_dest, const unsigned char* p_src, int32_t p_len);
// Decodes at most p_len characters of p_src (stopping at its NUL) into at
// most p_destsize bytes; returns the bytes produced.
int32_t sqlbits_decode_db(unsigned char* p_dest, const char* p_src, int32_t p_len,
                          int32_t p_destsize);
// Stores the unit's template as card p_card's; p_repeat 0 for an enrolment
// (a cnv of 0 becomes 1).  0; 1 when a statement failed or changed no row;
// -1 without a database, unit or memory (error register set).
int32_t sqlbits_store_finger(vm_t* p_vm, fp_reader* p_reader, uint32_t p_card, int32_t p_repeat);
// Loads templates into one unit: -1 every assigned card with a template, -2
// the pending cards, else the card of that number.  0, or -1 when a card
// failed its read-back, the unit died, or nothing could be read.
int32_t sqlbits_read_finger(vm_t* p_vm, fp_reader* p_reader, int32_t p_card);
// Compares and repairs one unit; 0, -1 when the cards cannot be read.
int32_t sqlbits_sync_fingers(vm_t* p_vm, fp_reader* p_reader);
// Drops the templates of live cards without holder from both units and
// clears them in the database; 0, or -1.
int32_t sqlbits_sync_delete_fingers(vm_t* p_vm);
// Drops the templates of deleted pending cards from one unit; 0, or -1.
int32_t sqlbits_delete_fingers(vm_t* p_vm, fp_reader* p_reader);
// Makes cnv positive for one card, or every card for 0; 0, or 1.
int32_t sqlbits_update_cnv(vm_t* p_vm, int32_t p_card);
// Takes card p_card's template out of every unit of every board and out
// of its row (the card got another holder); 0, or 1 when the row could
// not be cleared.
int32_t sqlbits_forget_finger(vm_t* p_vm, uint32_t p_card);
// 1 when the assigned cards with templates can be read, so that emptying
// a unit before a full load leaves it reloadable.
int32_t sqlbits_fingers_readable(vm_t* p_vm);

#ifdef __cplusplus
}

// What one unit did with each card of a load or a delete pass.
struct finger_outcome {
  std::set<uint32_t> done;    // verified, dropped, without template or skipped
  std::set<uint32_t> failed;  // sent and never confirmed, or not reached
  bool complete = false;      // the pass ran to its end
};
int32_t sqlbits_read_finger_outcome(vm_t* p_vm, fp_reader* p_reader, int32_t p_card,
                                    finger_outcome* p_out);
int32_t sqlbits_delete_fingers_outcome(vm_t* p_vm, fp_reader* p_reader, finger_outcome* p_out);
// The pending marks now: card number -> cnv (negative).
std::map<uint32_t, int32_t> sqlbits_pending_marks(vm_t* p_vm);
// Clears the mark of a card still holding the value seen before (a mark
// set meanwhile stays).
void sqlbits_clear_mark(vm_t* p_vm, uint32_t p_card, int32_t p_cnv);
#endif
