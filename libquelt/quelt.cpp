// The front: creation of a unit and the dispatch of every operation to the
// drivers whose family mask the unit's type code contains.
#include <cstdlib>

#include "barcode.h"
#include "comport.h"
#include "fs83.h"
#include "funcs.h"
#include "gtm5.h"
#include "lumidigm.h"
#include "libquelt.h"
#include "virdi.h"
#include "platform/log.h"

namespace {

// One driver family.  A family without a driver in this build (built
// false) makes the creation of any unit of its type fail, so no unit ever
// pretends to work.  A family's entries are called in dispatch order; the
// fingerprint families only once their unit has answered the version query.
struct Family {
  // Printed when creation refuses a unit because this family has no driver in the build.
  const char* name = nullptr;
  // A unit belongs to the family when its type holds every bit of this mask, so one type code can
  // select several families at once.
  int32_t mask = 0;
  bool built = false;
  bool needs_version = false;
  // Has to lie between 0 and kFamilyCount - 1: creation walks just that range and would skip the
  // init of a family outside it. Families sharing a rank would be initialised in table order.
  int init_rank = 0;  // order of initialisation at creation
  // A null entry, here or in the members below, means the family lacks that operation; the
  // dispatch loops test for it before they call.
  void (*init)(fp_reader*) = nullptr;
  void (*enroll)(fp_reader*, int32_t) = nullptr;
  void (*get_stats)(fp_reader*) = nullptr;
  void (*poll)(fp_reader*) = nullptr;
  // Only the Lumidigm entry makes use of complete; the adapters of the other families drop it.
  void (*put)(fp_reader*, int32_t card, int32_t complete) = nullptr;
  bool put_own_templates_only = false;  // upload only templates whose fpf holds the mask
  void (*del)(fp_reader*, int32_t card, int32_t complete) = nullptr;
  // quelt_get_finger passes on the Lumidigm result alone, so the other families report through the
  // unit's own fields.
  int32_t (*get_user)(fp_reader*, int32_t card) = nullptr;
  // The result is looked at only where repeat_delete_all is set; a negative one then asks for
  // another attempt.
  int32_t (*delete_all)(fp_reader*) = nullptr;
  bool repeat_delete_all = false;  // repeated while its result is negative
  void (*reset)(fp_reader*) = nullptr;
  void (*get_gpio)(fp_reader*) = nullptr;
  void (*set_gpio)(fp_reader*) = nullptr;
  int32_t (*set_working_db)(fp_reader*, int32_t group) = nullptr;
  void (*write_display)(fp_reader*) = nullptr;
};

// These adapters fit the driver's calls to the signatures in Family. The dropped argument is
// complete.
void fs83_put(fp_reader* r, int32_t card, int32_t) { fs83_put_template(r, card); }
void fs83_del(fp_reader* r, int32_t card, int32_t) { fs83_delete_template(r, card); }
// The 0 is a filler for the table's signature; the dispatcher does not read it for this family.
int32_t fs83_get(fp_reader* r, int32_t card) {
  fs83_get_user(r, card);
  return 0;
}
// The constant 0 goes unread, because this family leaves repeat_delete_all false.
int32_t fs83_del_all(fp_reader* r) {
  fs83_delete_all(r);
  return 0;
}

void virdi_put(fp_reader* r, int32_t card, int32_t) { virdi_put_template(r, card); }
void virdi_del(fp_reader* r, int32_t card, int32_t) { virdi_delete_template(r, card); }
int32_t virdi_get(fp_reader* r, int32_t card) {
  virdi_get_user(r, card);
  return 0;
}
int32_t virdi_del_all(fp_reader* r) {
  virdi_delete_all(r);
  return 0;
}

void gtm5_put(fp_reader* r, int32_t card, int32_t) { gtm5_put_template(r, card); }
void gtm5_del(fp_reader* r, int32_t card, int32_t) { gtm5_delete_template(r, card); }
int32_t gtm5_get(fp_reader* r, int32_t card) {
  gtm5_get_user(r, card);
  return 0;
}

void lumidigm_gpio_read(fp_reader* r) { lumidigm_get_gpio(r); }
void lumidigm_gpio_write(fp_reader* r) { lumidigm_set_gpio(r); }
// The cast only suits the driver's unsigned parameter; the one caller, quelt_set_working_db,
// passes group 1.
int32_t lumidigm_working_db(fp_reader* r, int32_t group) {
  return lumidigm_set_working_db(r, uint32_t(group));
}

// A unit with no driver of its own: enrolment only flags the start, and a
// template cannot be taken from it.
void bioscrypt_enroll(fp_reader* r, int32_t) { r->enrollmode = 1; }
// The refusal shows in ferr and not in the returned 0. No version query stands before it, since
// this family leaves needs_version false.
int32_t bioscrypt_get(fp_reader* r, int32_t) {
  r->ferr = FERR_NOT_SUPPORTED;
  return 0;
}

// Dispatch order.
const Family kFamilies[] = {
    {.name = "FS83", .mask = READER_TYPE_FS83, .built = true, .needs_version = true,
     .init_rank = 0, .init = fs83_init, .enroll = fs83_enroll, .get_stats = fs83_get_stats,
     .poll = fs83_poll, .put = fs83_put, .put_own_templates_only = true, .del = fs83_del,
     .get_user = fs83_get, .delete_all = fs83_del_all, .reset = fs83_reset},
    {.name = "Virdi", .mask = READER_TYPE_VIRDI, .built = true, .needs_version = true,
     .init_rank = 2, .init = virdi_init, .enroll = virdi_enroll, .get_stats = virdi_get_stats,
     .poll = virdi_poll, .put = virdi_put, .put_own_templates_only = true, .del = virdi_del,
     .get_user = virdi_get, .delete_all = virdi_del_all, .reset = virdi_reset},
    {.name = "Lumidigm", .mask = READER_TYPE_LUMIDIGM, .built = true, .needs_version = true,
     .init_rank = 3, .init = lumidigm_init, .enroll = lumidigm_enroll,
     .get_stats = lumidigm_get_stats, .poll = lumidigm_poll, .put = lumidigm_put_user_record,
     .put_own_templates_only = true, .del = lumidigm_delete_user_record,
     .get_user = lumidigm_get_user_record, .delete_all = lumidigm_delete_all,
     .repeat_delete_all = true, .reset = lumidigm_state_reset, .get_gpio = lumidigm_gpio_read,
     .set_gpio = lumidigm_gpio_write, .set_working_db = lumidigm_working_db},
    {.name = "barcode", .mask = READER_TYPE_BARCODE, .built = true, .init_rank = 1,
     .init = barcode_init, .poll = barcode_poll},
    {.name = "GTM5", .mask = READER_TYPE_GTM5, .built = true, .needs_version = true,
     .init_rank = 4, .init = gtm5_init, .enroll = gtm5_enroll, .get_stats = gtm5_get_stats,
     .poll = gtm5_poll, .put = gtm5_put, .del = gtm5_del, .get_user = gtm5_get,
     .delete_all = gtm5_delete_all, .repeat_delete_all = true, .reset = gtm5_reset},
    {.name = "PolyComp static display", .mask = READER_TYPE_DISPLAY_STATIC, .built = true,
     .init_rank = 5, .init = polycomp_init, .write_display = polycomp_write_s},
    {.name = "PolyComp GTXC display", .mask = READER_TYPE_DISPLAY_GTXC, .built = true,
     .init_rank = 6, .init = polycomp_init, .write_display = polycomp_write_g},
    {.name = "BioScrypt", .mask = READER_TYPE_BIOSCRYPT, .built = true, .init_rank = 7,
     .enroll = bioscrypt_enroll, .get_user = bioscrypt_get},
};
// Doubles as the upper bound of the init ranks, so a family added to the table widens the range of
// ranks that creation walks.
constexpr int kFamilyCount = int(sizeof kFamilies / sizeof kFamilies[0]);

// Compares with the mask itself and not with zero, because masks may share bits: a type holding
// only some of a mask's bits must not select that family. A mask of 0 would match every type.
bool matches(int32_t p_type, int32_t p_mask) { return (p_type & p_mask) == p_mask; }

// May this family's entries run for the unit now?
bool active(const fp_reader* r, const Family& f) {
  // firmvermajor is 0 from the zeroed allocation until a driver stores a version, so a fingerprint
  // unit that has not answered gets no enrolment, poll or template traffic. Reset, GPIO, working
  // database and display writes skip this test and check only the build and the type.
  return f.built && matches(r->type, f.mask) && (!f.needs_version || r->firmvermajor != 0);
}

// Port speeds, first matching row wins.
enum SpeedRowId {
  // Names the matched row for log_creation. ROW_NONE has no entry in kSpeedRows and stands for a
  // type that matches none of them.
  ROW_BIOSCRYPT, ROW_FS83, ROW_VIRDI, ROW_BARCODE_38400, ROW_BARCODE_9600, ROW_STOCK_38400,
  ROW_STOCK_9600, ROW_BARCODE_OTHER, ROW_LUMIDIGM, ROW_GTM5, ROW_DISPLAY_STATIC, ROW_DISPLAY_GTXC,
  ROW_NONE
};
// One line speed for all types that contain the mask; the id picks the creation message.
struct SpeedRow {
  SpeedRowId id;
  int32_t mask;
  int32_t baud;
};
// The order matters because a type can contain several masks. The general READER_TYPE_BARCODE row
// must stay below the four specific barcode rows, or it would take their types and open 9600 units
// at 38400. For example, type 0x210 stops at the 9600 stock row, while 0x240 matches none of the
// four and falls through to the general one.
constexpr SpeedRow kSpeedRows[] = {
    {ROW_BIOSCRYPT, READER_TYPE_BIOSCRYPT, 57600},
    {ROW_FS83, READER_TYPE_FS83, 115200},
    {ROW_VIRDI, READER_TYPE_VIRDI, 19200},
    {ROW_BARCODE_38400, READER_TYPE_BARCODE_38400, 38400},
    {ROW_BARCODE_9600, READER_TYPE_BARCODE_9600, 9600},
    {ROW_STOCK_38400, READER_TYPE_BARCODE_STOCK_38400, 38400},
    {ROW_STOCK_9600, READER_TYPE_BARCODE_STOCK_9600, 9600},
    {ROW_BARCODE_OTHER, READER_TYPE_BARCODE, 38400},
    {ROW_LUMIDIGM, READER_TYPE_LUMIDIGM, 9600},
    {ROW_GTM5, READER_TYPE_GTM5, 9600},
    {ROW_DISPLAY_STATIC, READER_TYPE_DISPLAY_STATIC, 9600},
    {ROW_DISPLAY_GTXC, READER_TYPE_DISPLAY_GTXC, 9600},
};

// The result points into the static table, so it stays valid for the life of the program and is
// not freed.
const SpeedRow* speed_row(int32_t p_type) {
  for (const auto& row : kSpeedRows)
    if (matches(p_type, row.mask)) return &row;
  // The caller then leaves the port's speed as it is and logs the type as unknown, but still
  // creates the unit.
  return nullptr;
}

// Writes one kernel log line per creation. The tests compare parts of these texts literally,
// including the doubled spaces, so a change of wording here has to be made there too.
void log_creation(SpeedRowId p_row, int32_t p_id, int32_t p_type, int32_t p_port) {
  const char* fn = "quelt_init_reader";
  switch (p_row) {
    case ROW_BIOSCRYPT: log_kmsgfx(fn, "QUELT Init Reader %d Type: BioScrypt Fingerprint Port:%d \n", p_id, p_port); break;
    case ROW_FS83: log_kmsgfx(fn, "QUELT Init Reader %d Type: Futronic  Fingerprint Port:%d \n", p_id, p_port); break;
    case ROW_VIRDI: log_kmsgfx(fn, "QUELT Init Reader %d Type: Virdi UFOM Fingerprint Port:%d \n", p_id, p_port); break;
    case ROW_BARCODE_38400: log_kmsgfx(fn, "QUELT Init Reader %d Type:  Barcode 38400  Port:%d \n", p_id, p_port); break;
    case ROW_BARCODE_9600: log_kmsgfx(fn, "QUELT Init Reader %d Type:  Barcode 9600  Port:%d \n", p_id, p_port); break;
    case ROW_STOCK_38400: log_kmsgfx(fn, "QUELT Init Reader %d Type:  Barcode 38400 Stock  Port:%d \n", p_id, p_port); break;
    case ROW_STOCK_9600: log_kmsgfx(fn, "QUELT Init Reader %d Type:  Barcode 9600 Stock Port:%d \n", p_id, p_port); break;
    case ROW_BARCODE_OTHER: log_kmsgfx(fn, "QUELT Init Reader %d Type: Barcode 38400  Port:%d \n", p_id, p_port); break;
    case ROW_LUMIDIGM: log_kmsgfx(fn, "QUELT Init Reader %d Type: Lumidigm Fingerprint Port:%d \n", p_id, p_port); break;
    case ROW_GTM5: log_kmsgfx(fn, "QUELT Init Reader %d Type: Holtek Fingerprint Port:%d \n", p_id, p_port); break;
    case ROW_DISPLAY_STATIC: log_kmsgfx(fn, "QUELT Init Display %d Type: PolyComp Display Static Port:%d \n", p_id, p_port); break;
    case ROW_DISPLAY_GTXC: log_kmsgfx(fn, "QUELT Init Display %d Type: PolyComp Display GTXC Port:%d \n", p_id, p_port); break;
    // The only message that prints the type code, since no row name can describe it.
    case ROW_NONE: log_kmsgfx(fn, "QUELT Init Reader %d Type: (unknown) %d, Port:%d \n", p_id, p_type, p_port); break;
  }
}

// The first family of the type that this build cannot drive, or null.
const Family* missing_family(int32_t p_type) {
  // A type may select several families; a single one without a driver is enough to refuse the
  // whole unit.
  for (const auto& f : kFamilies)
    if (matches(p_type, f.mask) && !f.built) return &f;
  return nullptr;
}

}  // namespace

extern "C" int32_t quelt_init(int32_t, char**) { return 0; }

// Allocates the unit, settles the line speed, opens the port, stores the settings and then lets
// each matching family initialise itself. Returns null when memory is short, a driver is missing
// or the port cannot be opened; the last two free the unit first. A unit that does not answer its
// version query is still returned, and active() keeps the operations away from it.
extern "C" fp_reader* quelt_init_reader(int32_t p_port, int32_t p_type, int32_t p_id,
                                        int32_t threshold, int32_t seclevel, int32_t fprepeattime,
                                        int32_t noduplicate) {
  log_verbosefx(__func__, "quelt init reader \n");
  log_verbosefx(__func__, "Reader type: %d\n", p_type);
  // Zeroed memory matters: firmvermajor must start at 0 for active() to hold back families whose
  // unit has not answered, and fields not set below start at 0 as well.
  auto* r = static_cast<fp_reader*>(std::calloc(1, sizeof(fp_reader)));
  if (!r) {
    log_errorfx(__func__, "Out of Memory \n");
    return nullptr;
  }
  r->type = p_type;
  const SpeedRow* row = speed_row(p_type);
  log_creation(row ? row->id : ROW_NONE, p_id, p_type, p_port);
  // Checked before any port call, so a refused unit leaves the port's speed and state alone.
  if (const Family* f = missing_family(p_type)) {
    log_errorfx(__func__, "QUELT Reader %d type %d: no %s driver in this build, unit refused \n",
                p_id, p_type, f->name);
    std::free(r);
    return nullptr;
  }
  r->com_port = p_port;
  r->readerid = p_id;
  // The speed is set by port number because there is no handle yet; it has to come before com_init
  // so that the port opens with it.
  if (row) com_set_baud_rate(p_port, row->baud);
  int32_t fd = com_init(p_port);
  // Only negative values mean failure; 0 counts as a usable handle.
  if (fd < 0) {
    log_errorfx(__func__, "QUELT Unable to open comm port:%d \n", p_port);
    std::free(r);
    return nullptr;
  }
  r->com_handle = fd;
  r->buffercomplete = 0;
  r->bufferwaiting = 0;
  r->error = 0;
  r->threshold = threshold;
  r->fprepeattime = fprepeattime;
  r->noduplicates = noduplicate;
  // The GTXC display takes its text alignment from the same setting.
  if (matches(p_type, READER_TYPE_LUMIDIGM) || matches(p_type, READER_TYPE_DISPLAY_GTXC))
    r->seclevel = seclevel;
  // Initialisation follows the ranks and not the table. A type holding both Virdi and barcode
  // starts barcode first (rank 1 before 2), although Virdi comes first in every later dispatch.
  // The version is not tested here because it is still unknown, and BioScrypt is passed over for
  // want of an init.
  for (int rank = 0; rank < kFamilyCount; ++rank)
    for (const auto& f : kFamilies)
      if (f.init_rank == rank && f.built && f.init && matches(p_type, f.mask)) f.init(r);
  log_verbosefx(__func__, "quelt init reader complete\n");
  return r;
}

// Only starts the enrolment; its progress shows in enrollmode and its failure in ferr while the
// caller keeps polling. The return value is 0 even when no family took the call.
extern "C" int32_t quelt_set_enroll_mode(fp_reader* p_reader, int32_t p_card) {
  if (!p_reader) return 0;
  log_verbosefx(__func__, "set enroll mode\n");
  for (const auto& f : kFamilies)
    if (f.enroll && active(p_reader, f)) f.enroll(p_reader, p_card);
  return 0;
}

// Families without statistics, such as barcode readers and displays, are passed over without a
// sign to the caller.
extern "C" void quelt_get_stats(fp_reader* p_reader) {
  if (!p_reader) return;
  for (const auto& f : kFamilies)
    if (f.get_stats && active(p_reader, f)) f.get_stats(p_reader);
}

// Drives whatever the drivers have in progress, so the caller has to repeat it. With several
// families in one type, each active one gets its turn in table order within a single call.
extern "C" int32_t quelt_poll(fp_reader* p_reader) {
  if (!p_reader) return 0;
  for (const auto& f : kFamilies)
    if (f.poll && active(p_reader, f)) f.poll(p_reader);
  return 0;
}

// Uploads the template held in the unit under the card number. Errors are left in the unit's
// fields, since the result is 0 either way.
extern "C" int32_t quelt_put_finger(fp_reader* p_reader, int32_t p_card, int32_t complete) {
  if (!p_reader) {
    log_verbosefx(__func__, "quelt put finger card=%d, p_reader == NULL \n", p_card);
    return 0;
  }
  log_verbosefx(__func__, "quelt put finger card=%d, type=%d, fpf=%d, complete=%d \n", p_card,
                p_reader->type, p_reader->fpf, complete);
  for (const auto& f : kFamilies) {
    if (!f.put || !active(p_reader, f)) continue;
    // fpf tells which family the template came from. FS83, Virdi and Lumidigm skip a template that
    // is not theirs; GTM5 has no such filter and is handed it whatever fpf says.
    if (f.put_own_templates_only && !matches(p_reader->fpf, f.mask)) continue;
    f.put(p_reader, p_card, complete);
  }
  log_verbosefx(__func__, "quelt put finger complete \n");
  return 0;
}

// Deletes by card number only; p_index has no effect on what is removed.
extern "C" int32_t quelt_delete_finger(fp_reader* p_reader, int32_t p_card, int32_t p_index,
                                       int32_t complete) {
  if (!p_reader) return 0;
  log_verbosefx(__func__, "quelt delete finger \n");
  (void)p_index;
  for (const auto& f : kFamilies)
    if (f.del && active(p_reader, f)) f.del(p_reader, p_card, complete);
  // The outcome is visible only in these two fields, because the function returns 0 regardless.
  log_verbosefx(__func__, "quelt delete finger complete %d %d\n", p_reader->error, p_reader->ferr);
  return 0;
}

// Returns the Lumidigm driver's result and 0 for every other unit, so for those a 0 does not prove
// that a template was read; ferr has to be checked.
extern "C" int32_t quelt_get_finger(fp_reader* p_reader, int32_t p_card) {
  if (!p_reader) {
    log_verbosefx(__func__, "quelt get finger card=%d, p_reader == NULL \n", p_card);
    return 0;
  }
  log_verbosefx(__func__, "quelt get finger card=%d, type=%d \n", p_card, p_reader->type);
  int32_t result = 0;
  for (const auto& f : kFamilies) {
    if (!f.get_user || !active(p_reader, f)) continue;
    int32_t r = f.get_user(p_reader, p_card);
    // Compares the table row's mask, not the unit's type, to pick out the one family whose result
    // is handed on.
    if (f.mask == READER_TYPE_LUMIDIGM) {
      result = r;
      log_verbosefx(__func__, "get finger return %d\n", result);
    }
  }
  log_verbosefx(__func__, "quelt get finger complete \n");
  return result;
}

// Returns the last result of a repeating family, or 0 if none ran. FS83 and Virdi run once and
// their results are dropped.
extern "C" int32_t quelt_delete_all(fp_reader* p_reader) {
  if (!p_reader) return 0;
  log_verbosefx(__func__, "quelt delete all \n");
  int32_t result = 0;
  int attempts = 0;
  for (const auto& f : kFamilies) {
    if (!f.delete_all || !active(p_reader, f)) continue;
    if (!f.repeat_delete_all) {
      f.delete_all(p_reader);
      continue;
    }
    // At most two attempts in all, shared by the repeating families.
    do {
      // With one repeating family, a first result of -1 brings attempts to 1 and leads to a second
      // try; if that gives -1 too, attempts is 2, the loop ends and -1 is returned.
      result = f.delete_all(p_reader);
      ++attempts;
    } while (result < 0 && attempts < 2);
  }
  log_verbosefx(__func__, "quelt delete all complete \n");
  return result;
}

extern "C" int32_t quelt_sync(fp_reader*) { return 0; }

// Goes by type alone, so a unit whose firmvermajor is still 0 can be reset as well.
extern "C" int32_t quelt_reset(fp_reader* p_reader) {
  if (!p_reader) return 0;
  for (const auto& f : kFamilies)
    if (f.reset && f.built && matches(p_reader->type, f.mask)) f.reset(p_reader);
  log_verbosefx(__func__, "quelt reset complete\n");
  return 0;
}

// Lumidigm is the only family with GPIO entries; on other units the call does nothing.
extern "C" void quelt_get_gpio(fp_reader* p_reader) {
  if (!p_reader) return;
  for (const auto& f : kFamilies)
    if (f.get_gpio && f.built && matches(p_reader->type, f.mask)) f.get_gpio(p_reader);
}

extern "C" void quelt_set_gpio(fp_reader* p_reader) {
  if (!p_reader) return;
  for (const auto& f : kFamilies)
    if (f.set_gpio && f.built && matches(p_reader->type, f.mask)) f.set_gpio(p_reader);
}

// Selects group 1 on Lumidigm units. The result goes to the log only, and the 0 logged for other
// units means that nothing was called.
extern "C" void quelt_set_working_db(fp_reader* p_reader) {
  if (!p_reader) return;
  int32_t result = 0;
  for (const auto& f : kFamilies)
    if (f.set_working_db && f.built && matches(p_reader->type, f.mask))
      result = f.set_working_db(p_reader, 1);
  log_verbosefx(__func__, "s_w_db %d\n", result);
}

// Expects the text in the unit's data. A type holding both display masks gets two frames, the
// static one first, as the table lists it first.
extern "C" void quelt_write_display(fp_reader* p_reader) {
  if (!p_reader) return;
  for (const auto& f : kFamilies)
    if (f.write_display && f.built && matches(p_reader->type, f.mask)) f.write_display(p_reader);
}
