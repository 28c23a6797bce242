// Leave-type cache.
#include "cacheleavetype.h"

#include "tarrow_int.h"
#include "tarrow_list.h"

extern "C" {
// Holds the leave types in a linked list searched by id from the front. cache_leavetype is the
// full load: it reads the live database rows and then puts five fixed types before them. Calling
// cache_read_leavetype alone empties the list and leaves it without the fixed types.
cache_leavetype_type* gfirstleavetype = nullptr;
}

extern "C" void cache_free_leavetype(void) {
  tarrow::list_free(gfirstleavetype, [](cache_leavetype_type* e) { free(e->desc); });
}

extern "C" int32 cache_add_leavetype(int32 p_id, char* p_desc, int32 p_paid, int32 p_flexi,
                                     int32 p_cat) {
  cache_leavetype_type* e = tarrow::list_push_front(gfirstleavetype);
  if (!e) {
    TE("Error: Out of memory C in add_leavetype()\n");
    return -1;
  }
  e->id = p_id;
  // The entry needs its own copy: cache_free_leavetype frees desc, and the built-in types pass
  // string literals, which must not be freed.
  e->desc = strcpycalloc(nullptr, p_desc);
  e->paid = p_paid;
  e->flexi = p_flexi;
  e->cat = p_cat;
  return 0;
}

extern "C" int32 cache_read_leavetype(sqlite3* p_db) {
  cache_free_leavetype();
  char* sql = sqlite3_mprintf(
      "select id, desc, paid, flexi, cat from leavetype where deleted = 0 order by id;");
  int rc = tarrow::each_row(p_db, __func__, sql, [](sqlite3_stmt* st) {
    int32 id = 0, paid = 0, flexi = 0, cat = 0;
    const char* desc = nullptr;
    vindle_get_row_fields(st, 5, &id, &desc, &paid, &flexi, &cat);
    cache_add_leavetype(id, const_cast<char*>(desc), paid, flexi, cat);
    return true;
  });
  return rc == 0 ? 0 : -1;
}

extern "C" cache_leavetype_type* cache_get_leavetype_by_id(int32 p_id) {
  for (cache_leavetype_type* e = gfirstleavetype; e; e = e->next)
    if (e->id == p_id) return e;
  return nullptr;
}

extern "C" int32 cache_leavetype(sqlite3* p_db) {
  // After a failed read the built-in types are not added.
  if (cache_read_leavetype(p_db) != 0) return 0;
  struct builtin {
    int32 id;
    const char* desc;
    int32 paid, flexi, cat;
  };
  // Added last so that they come first.
  static const builtin kBuiltins[] = {
      {5, "Other", 1, 0, 7}, {4, "Unpaid", 0, 0, 0}, {3, "Flexi", 1, 1, 7},
      {2, "Sick", 1, 0, 8},  {1, "Paid", 1, 0, 7},
  };
  for (const builtin& b : kBuiltins)
    cache_add_leavetype(b.id, const_cast<char*>(b.desc), b.paid, b.flexi, b.cat);
  return 0;
}
