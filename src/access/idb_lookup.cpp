// idb_lookup.cpp - name lookup and the media record layout (see
// idb_lookup.h).
//
// State: none; the tables are the schema's. Nothing here suspends or
// allocates.
#include "access/idb_lookup.h"

#include <cctype>
#include <cstring>

#include "base/panic.h"

namespace {

// memcpy reads the first 4 bytes in machine order with no alignment demand on the caller's buffer.
int32_t reference_number(const void* reference) {
  int32_t n;
  memcpy(&n, reference, sizeof n);
  return n;
}

// Rounds up to the next multiple of 4: 13 gives 16, 16 stays 16.
uint32_t round4(uint32_t n) { return (n + 3u) & ~3u; }

// The 16-byte key of a name: blanks, the name's characters, upper case.
// False when the name has no character or no end within 16.
bool make_key(const char* name, int max, char* key) {
  if (name == nullptr) return false;
  // The scan stops at the smaller of max and 16, so a name is never read past its buffer.
  const int len = idb_name_len(name, max < IDB_NAME_LEN ? max : IDB_NAME_LEN);
  // A name fills at most 15 characters and ends within 16: one that runs to
  // the end of a shorter buffer has no end there.
  if (len == 0 || len >= IDB_NAME_LEN || len >= max) return false;
  // The key is blank-padded to all 16 bytes before the name is copied over its front, matching the
  // stored names.
  memset(key, ' ', IDB_NAME_LEN);
  memcpy(key, name, static_cast<size_t>(len));
  idb_upcase(key, len);
  return true;
}

// -1 for an empty or missing table as well as for a name that yields no key.
int find(const idb_hash* table, int n, const char* name, int max = IDB_NAME_LEN) {
  if (n <= 0 || table == nullptr) return -1;
  char key[IDB_NAME_LEN];
  if (!make_key(name, max, key)) return -1;
  return idb_hash_find(table, n, key);
}

}  // namespace

// Counts up to the first NUL, blank or ";": "ABC;X" gives 3.
int idb_name_len(const char* text, int max) {
  int n = 0;
  while (n < max && text[n] != '\0' && text[n] != ' ' && text[n] != ';') ++n;
  return n;
}

void idb_upcase(char* text, int max) {
  for (int i = 0; i < max && text[i] != '\0'; ++i)
    text[i] = static_cast<char>(toupper(static_cast<unsigned char>(text[i])));
}

int idb_name_hash(const char* name, int len, int n) {
  uint32_t sum = 0;
  // Only the low 5 bits of each byte count, so letter case does not change the hash ('a' and 'A'
  // both add 1); "AB" sums 1 + 2 = 3, taken modulo n.
  for (int i = 0; i < len && name[i] != ' '; ++i) sum += static_cast<uint8_t>(name[i]) & 31u;
  return static_cast<int>(sum % static_cast<uint32_t>(n));
}

void idb_hash_build(idb_hash* table, int n, const char* const* names) {
  // Every slot is cleared first, so a null name marks a free slot for the probe below.
  for (int i = 0; i < n; ++i) table[i] = idb_hash{nullptr, -1, nullptr};
  for (int i = 0; i < n; ++i) {
    idb_hash* home = &table[idb_name_hash(names[i], IDB_NAME_LEN, n)];
    if (home->name == nullptr) {
      *home = idb_hash{names[i], i, nullptr};
      continue;
    }
    idb_hash* slot = home;
    // Probes forward with wrap-around; with n names in n slots a free slot remains while each name
    // is placed.
    do {
      slot = slot + 1 == table + n ? table : slot + 1;
    } while (slot->name != nullptr);
    *slot = idb_hash{names[i], i, home->next};
    home->next = slot;
  }
}

int idb_hash_find(const idb_hash* table, int n, const char* key) {
  // The search starts at the key's home slot and follows its chain, comparing all 16 bytes, until
  // the chain ends or a free slot is met.
  for (const idb_hash* h = &table[idb_name_hash(key, IDB_NAME_LEN, n)];
       h != nullptr && h->name != nullptr; h = h->next)
    if (memcmp(h->name, key, IDB_NAME_LEN) == 0) return h->index;
  return -1;
}

int idb_find_set(const global* schema, const char* name) {
  return find(schema->set_hash, schema->set_cnt, name);
}

int idb_find_item(const global* schema, const char* name) {
  return find(schema->item_hash, schema->item_cnt, name);
}

int idb_find_iitem(const global* schema, const char* name) {
  const int i = find(schema->iitem_hash, schema->iitem_cnt, name);
  // The position is offset by the item count so the answer matches the numbering of index items
  // after items.
  return i < 0 ? -1 : i + schema->item_cnt;
}

int idb_set_number(const global* schema, const void* reference, int size) {
  const int32_t n = reference_number(reference);
  // A number from 1 to set_cnt is taken as a number (3 gives position 2); any other value is read
  // as a name of up to size bytes.
  if (n >= 1 && n <= schema->set_cnt) return n - 1;
  return find(schema->set_hash, schema->set_cnt, static_cast<const char*>(reference), size);
}

int idb_item_number(const global* schema, const void* reference, int size) {
  const int32_t n = reference_number(reference);
  if (n >= 1 && n <= schema->item_cnt) return n - 1;
  return find(schema->item_hash, schema->item_cnt, static_cast<const char*>(reference), size);
}

int idb_iitem_number(const global* schema, const void* reference, int size) {
  const int32_t n = reference_number(reference);
  // Index-item numbers run from item_cnt + 1 to item_cnt + iitem_cnt, and n - 1 equals item_cnt
  // plus the position, the same form as the name lookup.
  if (n > schema->item_cnt && n <= schema->item_cnt + schema->iitem_cnt) return n - 1;
  const int i =
      find(schema->iitem_hash, schema->iitem_cnt, static_cast<const char*>(reference), size);
  return i < 0 ? -1 : i + schema->item_cnt;
}

uint32_t media_len(const idb_set* set) {
  if (set->s.path_cnt == 0 && set->s.index_cnt == 0) return set->rec_len;
  // Example: rec_len 10, an index and two master paths give 12 + 4 + 2 * 12 = 40 bytes.
  const uint32_t per_path = set->s.type == 'D' ? 8u : 12u;
  return round4(set->rec_len) + (set->s.index_cnt > 0 ? 4u : 0u) + set->s.path_cnt * per_path;
}

uint8_t* idb_index_word_offset(const idb_set* set, uint8_t* base) {
  ZENT_ASSERT(set->s.index_cnt && "set->s.index_cnt");
  return base + round4(set->rec_len);
}

uint8_t* idb_path_area(const idb_set* set, uint8_t* base) {
  ZENT_ASSERT(set->s.path_cnt && "set->s.path_cnt");
  // The path area follows the padded record and, when the set has an index, its 4-byte index word.
  return base + round4(set->rec_len) + (set->s.index_cnt > 0 ? 4u : 0u);
}
