// syscat_format.cpp - packing and unpacking of the catalog's stored records
// (see syscat_format.h): descriptions, rows, anchors and the records of log
// opcode 17. Every length read is checked against what remains before it
// is used; sizes add up in 64 bits.
#include "catalog/syscat_format.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "base/debug_log.h"
#include "base/error_status.h"
#include "base/panic.h"
#include "storage/disk_bytes.h"

namespace {

// Records an error-severity status in the catalog module with the given code; the callers below
// then return -1.
void sc_error(int code) { SET_ERROR(ERR_MOD_SC, ERR_SEV_E, code); }

// The kinds a stored column may be bound across: the in-memory form of a
// kind is the same whichever of its types is stored.
enum Kind { KIND_NONE, KIND_FIXED, KIND_STRING, KIND_INT, KIND_BLOB };
// Any type outside these four kinds gives KIND_NONE. unpack_node_descr refuses such a column, and
// the row code asserts on it.
Kind kind_of(uint32_t type) {
  switch (type) {
    case SysCat_BYTES:
    case SysCat_FIXED: return KIND_FIXED;
    case SysCat_STRING:
    case SysCat_TEXT: return KIND_STRING;
    case SysCat_INT1:
    case SysCat_INT2:
    case SysCat_INT4: return KIND_INT;
    case SysCat_BLOB:
    case SysCat_LBLOB: return KIND_BLOB;
    default: return KIND_NONE;
  }
}
// The stored length field of a variable value is one byte.
bool short_length(uint32_t type) { return type == SysCat_STRING || type == SysCat_BLOB; }
// Called only for the three int types: INT1 is 1 byte, INT2 is 2, and INT4, like any other type,
// is 4.
uint32_t int_width(uint32_t type) {
  return type == SysCat_INT1 ? 1u : type == SysCat_INT2 ? 2u : 4u;
}

// Counts the terminating NUL, which every stored name carries: "id" gives 3.
size_t name_size(const char* name) { return strlen(name) + 1; }

}  // namespace

// --- Blobs ------------------------------------------------------------------------------------

uint32_t SysCat_BlobLength(const uint8_t* blob) {
  // A blob in memory is a 4-byte length in host order followed by its bytes. memcpy reads the
  // length at any alignment.
  uint32_t n = 0;
  memcpy(&n, blob, sizeof n);
  return n;
}
// The bytes start just past the length field, as walk_row lays them out.
const uint8_t* SysCat_BlobBytes(const uint8_t* blob) { return blob + sizeof(uint32_t); }

// --- Anchor and link ----------------------------------------------------------------------------

void SysCat_EncodeAnchor(const SysCat_ANCHOR& a, uint8_t* out) {
  // The count goes as 4 little-endian bytes at 0, then first at 4 and last at 12.
  le_put32(out, a.count);
  Node_EncodeAddr(a.first, out + 4);
  Node_EncodeAddr(a.last, out + 12);
}
SysCat_ANCHOR SysCat_DecodeAnchor(const uint8_t* in) {
  SysCat_ANCHOR a;
  a.count = le_get32(in);
  a.first = Node_DecodeAddr(in + 4);
  a.last = Node_DecodeAddr(in + 12);
  return a;
}
// This assert and the two below tie the sizes declared in the header to the layouts written here.
static_assert(SysCat_ANCHOR_SIZE == 4 + 2 * Node_ADDR_SIZE);

// prev comes first, then next, each Node_ADDR_SIZE bytes.
void SysCat_EncodeLink(const SysCat_LINK& l, uint8_t* out) {
  Node_EncodeAddr(l.prev, out);
  Node_EncodeAddr(l.next, out + Node_ADDR_SIZE);
}
SysCat_LINK SysCat_DecodeLink(const uint8_t* in) {
  return SysCat_LINK{Node_DecodeAddr(in), Node_DecodeAddr(in + Node_ADDR_SIZE)};
}
static_assert(SysCat_LINK_SIZE == 2 * Node_ADDR_SIZE);

// --- Stored description ----------------------------------------------------------------------

uint32_t sizeof_node_descr(const SysCat_TABLE_DESCR* descr) {
  // Sums in 64 bits and counts each column as its name plus 5 bytes: the length byte, type, 2-byte
  // size and flags, as pack_node_descr writes them. Example: table "t" with the single column "id"
  // takes SysCat_DESCR_FIXED + 2 + 8 bytes.
  uint64_t size = SysCat_DESCR_FIXED + name_size(descr->name);
  for (uint32_t i = 0; i < descr->tab_ncols; ++i) size += name_size(descr->cols[i].col_name) + 5;
  return static_cast<uint32_t>(size);
}

// Offset of the unique counter in a packed description: revision and name-length bytes, the name
// with its NUL, then the column-count and flags bytes. Example: "users" gives 4 + 6 = 10.
uint32_t SysCat_OfsUnique(const char* name) { return 4 + static_cast<uint32_t>(name_size(name)); }

// buf must hold sizeof_node_descr(descr) bytes. The asserts keep every value bound for a one-byte
// field below 256 and the revision at 1, the only one unpack_node_descr accepts.
void pack_node_descr(uint8_t* buf, const SysCat_TABLE_DESCR* descr) {
  ZENT_ASSERT(descr->tab_rev == 1);
  const size_t name_sz = name_size(descr->name);
  ZENT_ASSERT(name_sz < 256);
  ZENT_ASSERT(descr->tab_ncols < 256);
  ZENT_ASSERT((descr->tab_flags & ~0xffu) == 0);
  uint8_t* p = buf;
  *p++ = static_cast<uint8_t>(descr->tab_rev);
  *p++ = static_cast<uint8_t>(name_sz);
  memcpy(p, descr->name, name_sz);
  p += name_sz;
  *p++ = static_cast<uint8_t>(descr->tab_ncols);
  *p++ = static_cast<uint8_t>(descr->tab_flags);
  // A new description starts with a zero unique counter and an empty anchor.
  le_put32(p, 0);  // unique
  p += 4;
  SysCat_EncodeAnchor(SysCat_ANCHOR{}, p);
  p += SysCat_ANCHOR_SIZE;
  for (uint32_t i = 0; i < descr->tab_ncols; ++i) {
    const SysCat_COLUMN_DESCR& c = descr->cols[i];
    ZENT_ASSERT(c.col_name != nullptr);
    ZENT_ASSERT(c.col_size <= SysCat_MAX_COLSIZE);
    ZENT_ASSERT((c.col_flags & ~0xffu) == 0);
    const size_t sz = name_size(c.col_name);
    ZENT_ASSERT(sz < 256);
    *p++ = static_cast<uint8_t>(sz);
    memcpy(p, c.col_name, sz);
    p += sz;
    *p++ = static_cast<uint8_t>(c.col_type);
    // The column size is 2 little-endian bytes, bounded by SysCat_MAX_COLSIZE above.
    le_put16(p, static_cast<uint16_t>(c.col_size));
    p += 2;
    *p++ = static_cast<uint8_t>(c.col_flags);
  }
}

namespace {

// A terminated name of name_sz bytes at p: the NUL is its last byte and no
// earlier one.
bool terminated(const uint8_t* p, size_t name_sz) {
  // Example: "ab" stored in 3 bytes passes. A size of 0, a last byte that is not NUL, or a NUL
  // within the first two bytes fails.
  return name_sz >= 1 && p[name_sz - 1] == 0 && memchr(p, 0, name_sz - 1) == nullptr;
}

// Every structural refusal shares SC_E_DESCR; only a wrong revision gets SC_E_REV.
int bad_descr(const char* why) {
  debug_log('O', 1, "stored table description refused: %s", why);
  sc_error(SC_E_DESCR);
  return -1;
}

}  // namespace

int unpack_node_descr(const uint8_t* in, size_t size, const SysCat_TABLE_DESCR* statics,
                      SysCat_NODE_DESCR* out) {
  if (size < 1) return bad_descr("empty");
  // The revision byte is checked before the length of the rest, so an unknown revision is reported
  // as such even in a short record.
  if (in[0] != 1) {
    sc_error(SC_E_REV);
    return -1;
  }
  // More than the fixed part is needed, because a name of size 0 cannot be terminated.
  if (size <= SysCat_DESCR_FIXED) return bad_descr("too short");
  const size_t name_sz = in[1];
  // Once the fixed part and the name are both present, every read up to the first column (count,
  // flags, unique, anchor) lies within size.
  if (size < SysCat_DESCR_FIXED + name_sz) return bad_descr("too short for its name");
  if (!terminated(in + 2, name_sz)) return bad_descr("table name without its terminator");
  *out = SysCat_NODE_DESCR{};
  out->name.assign(reinterpret_cast<const char*>(in + 2), name_sz - 1);
  size_t at = 2 + name_sz;
  const uint32_t ncols = in[at];
  const uint32_t flags = in[at + 1];
  at += 2;
  out->unique = le_get32(in + at);
  // Both offsets are kept in d; the VMETA log record carries the same two offsets.
  out->d.ofs_unique = static_cast<uint32_t>(at);
  at += 4;
  out->anchor = SysCat_DecodeAnchor(in + at);
  out->d.ofs_anchor = static_cast<uint32_t>(at);
  at += SysCat_ANCHOR_SIZE;
  out->cols.resize(ncols);
  out->col_names.resize(ncols);
  for (uint32_t i = 0; i < ncols; ++i) {
    const size_t left = size - at;
    // The smallest column is 6 bytes: the length byte, a name holding only its NUL, the type, a
    // 2-byte size and the flags.
    if (left < 6) return bad_descr("column truncated");
    const size_t csz = in[at];
    // Then the full name and its 4 trailing bytes must fit.
    if (left < csz + 5) return bad_descr("column truncated");
    if (!terminated(in + at + 1, csz)) return bad_descr("column name without its terminator");
    out->col_names[i].assign(reinterpret_cast<const char*>(in + at + 1), csz - 1);
    at += 1 + csz;
    SysCat_COLUMN_DESCR& c = out->cols[i];
    c.col_type = in[at];
    c.col_size = le_get16(in + at + 1);
    c.col_flags = in[at + 3];
    c.col_offset = 0;
    // Every column starts unbound. node_idx -1 means rows step over it.
    c.node_idx = -1;
    at += 4;
    if (kind_of(c.col_type) == KIND_NONE) return bad_descr("unknown column type");
    if (c.col_size > SysCat_MAX_COLSIZE) return bad_descr("column size above 8000");
    // STRING and BLOB store their length in one byte, so their size cannot pass 255.
    if (short_length(c.col_type) && c.col_size > 255)
      return bad_descr("column size above 255 for a one-byte length");
  }
  // Name pointers are taken only after every string is assigned. d points into out's own vectors
  // and strings, so it is valid only while out is unchanged.
  for (uint32_t i = 0; i < ncols; ++i) out->cols[i].col_name = out->col_names[i].c_str();
  out->d.tab_rev = 1;
  out->d.name = out->name.c_str();
  out->d.tab_ncols = ncols;
  out->d.cols = out->cols.data();
  out->d.tab_flags = flags;
  // rec_size comes from the static description, which gives the in-memory row. Without statics the
  // description is read but no column is bound.
  out->d.rec_size = statics != nullptr ? statics->rec_size : 0;
  if (statics == nullptr) return 0;
  // Binding: a stored column takes the static column of its name, which
  // must be of the same kind, and a fixed value must fit its slot.
  for (uint32_t i = 0; i < ncols; ++i) {
    SysCat_COLUMN_DESCR& c = out->cols[i];
    for (uint32_t j = 0; j < statics->tab_ncols; ++j) {
      const SysCat_COLUMN_DESCR& s = statics->cols[j];
      // Names match without regard to case. The first static column with the name wins, and a
      // stored column with no match stays unbound.
      if (strcasecmp(c.col_name, s.col_name) != 0) continue;
      if (kind_of(c.col_type) != kind_of(s.col_type))
        return bad_descr("column bound to a static column of another kind");
      // A stored fixed column may be smaller than its slot but never larger, so the col_size-byte
      // copy in walk_row ends inside the slot.
      if (kind_of(c.col_type) == KIND_FIXED && c.col_size > s.col_size)
        return bad_descr("fixed column larger than its slot");
      c.node_idx = static_cast<int32_t>(j);
      // The row code reads the offset through static_col, not from this copy.
      c.col_offset = s.col_offset;
      break;
    }
  }
  return 0;
}

// --- Rows
// -----------------------------------------------------------------------------------------

namespace {

// Rows are laid out by the stored description, whose column order and count may differ from the
// static one.
const SysCat_COLUMN_DESCR* stored_cols(const SysCat_MAP* entry, uint32_t* ncols) {
  const SysCat_TABLE_DESCR& d = entry->node_descr->d;
  *ncols = d.tab_ncols;
  return d.cols;
}

// Valid only for a bound column, one with node_idx of 0 or more.
const SysCat_COLUMN_DESCR& static_col(const SysCat_MAP* entry, const SysCat_COLUMN_DESCR& c) {
  return entry->descr->cols[c.node_idx];
}

// memcpy reads and writes values at offsets that need not be aligned.
template <class T>
T load(const void* row, uint32_t offset) {
  T v;
  memcpy(&v, static_cast<const uint8_t*>(row) + offset, sizeof v);
  return v;
}
template <class T>
void store(void* row, uint32_t offset, T v) {
  memcpy(static_cast<uint8_t*>(row) + offset, &v, sizeof v);
}

}  // namespace

// Writes a 2-byte little-endian column count, then one presence byte before each group of 8
// columns, then each present value. In the presence byte, bits from the highest down mark absent
// columns. Returns the bytes written, or -1 when capacity is too small. Example: INT4 5, STRING
// "ab", null BLOB gives 03 00, 20, 05 00 00 00, 02 61 62: 10 bytes.
int pack_col_val(uint8_t* out, size_t capacity, const SysCat_MAP* entry, const void* row) {
  uint32_t ncols = 0;
  const SysCat_COLUMN_DESCR* cols = stored_cols(entry, &ncols);
  uint64_t at = 2;
  if (capacity < 2) {
    sc_error(SC_E_ROW);
    return -1;
  }
  le_put16(out, static_cast<uint16_t>(ncols));
  uint8_t* presence = nullptr;
  for (uint32_t i = 0; i < ncols; ++i) {
    // A presence byte opens each group of 8 columns and starts with every column present.
    if (i % 8 == 0) {
      if (at + 1 > capacity) {
        sc_error(SC_E_ROW);
        return -1;
      }
      presence = out + at++;
      *presence = 0;
    }
    const uint8_t bit = static_cast<uint8_t>(0x80u >> (i % 8));
    const SysCat_COLUMN_DESCR& c = cols[i];
    // A column bound to no static slot is stored as absent, with no bytes.
    if (c.node_idx < 0) {
      *presence |= bit;
      continue;
    }
    const uint32_t off = static_col(entry, c).col_offset;
    const uint8_t* src = nullptr;
    uint64_t len = 0;
    uint32_t head = 0;  // bytes of the length field
    switch (kind_of(c.col_type)) {
      case KIND_FIXED:
        src = static_cast<const uint8_t*>(row) + off;
        len = c.col_size;
        break;
      // Ints need no source pointer; their value is read from the row below.
      case KIND_INT: len = int_width(c.col_type); break;
      case KIND_STRING: {
        const char* s = load<const char*>(row, off);
        if (s == nullptr) break;
        src = reinterpret_cast<const uint8_t*>(s);
        len = strlen(s);
        head = short_length(c.col_type) ? 1 : 4;
        break;
      }
      case KIND_BLOB: {
        const uint8_t* b = load<const uint8_t*>(row, off);
        if (b == nullptr) break;
        src = SysCat_BlobBytes(b);
        len = SysCat_BlobLength(b);
        head = short_length(c.col_type) ? 1 : 4;
        break;
      }
      case KIND_NONE: ZENT_ASSERT(!"pack_col_val: Unknown column type");
    }
    // Only a null string or blob pointer counts as absent; fixed and int values are always
    // written.
    if (kind_of(c.col_type) != KIND_INT && kind_of(c.col_type) != KIND_FIXED && src == nullptr) {
      *presence |= bit;  // absent
      continue;
    }
    // Variable values are cut to the column size, the limit walk_row enforces when reading.
    if (head != 0 && len > c.col_size) len = c.col_size;
    if (at + head + len > capacity) {
      sc_error(SC_E_ROW);
      return -1;
    }
    if (head == 1) out[at] = static_cast<uint8_t>(len);
    if (head == 4) le_put32(out + at, static_cast<uint32_t>(len));
    at += head;
    if (kind_of(c.col_type) == KIND_INT) {
      // The slot is read as a full uint32 and its low len bytes are stored little-endian, so INT1
      // keeps only the low byte.
      const uint32_t v = load<uint32_t>(row, off);
      for (uint32_t k = 0; k < len; ++k) out[at + k] = static_cast<uint8_t>(v >> (8 * k));
    } else if (len != 0) {
      memcpy(out + at, src, len);
    }
    at += len;
  }
  return static_cast<int>(at);
}

namespace {

// One pass over a stored row: checks every length against the bytes left
// and, with out, places the values. The in-memory size, or -1.
int64_t walk_row(const SysCat_MAP* entry, const uint8_t* in, size_t length, uint8_t* out,
                 size_t capacity) {
  uint32_t ncols = 0;
  const SysCat_COLUMN_DESCR* cols = stored_cols(entry, &ncols);
  // Fixed values land at their static offsets within rec_size. Strings and blobs go after it, so
  // the in-memory row is one block.
  const uint64_t rec_size = entry->descr->rec_size;
  if (out != nullptr) {
    if (capacity < rec_size) return -1;
    // Zeroing leaves absent, missing and unbound slots at 0 or nullptr.
    memset(out, 0, rec_size);
  }
  if (length < 2) return -1;
  const uint16_t count = le_get16(in);
  // A count with any of its top 4 bits set is refused, which caps a row at 4095 columns.
  if ((count & 0xF000u) != 0) return -1;
  // Stored columns past the description's count are not read, and columns the row lacks stay zero.
  const uint32_t n = count < ncols ? count : ncols;
  uint64_t at = 2;
  uint64_t pos = rec_size;  // where the next variable part goes
  uint8_t presence = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (i % 8 == 0) {
      if (at + 1 > length) return -1;
      presence = in[at++];
    }
    if ((presence & (0x80u >> (i % 8))) != 0) continue;  // absent
    const SysCat_COLUMN_DESCR& c = cols[i];
    const Kind kind = kind_of(c.col_type);
    uint64_t len = 0;
    if (kind == KIND_FIXED) {
      len = c.col_size;
    } else if (kind == KIND_INT) {
      len = int_width(c.col_type);
    } else if (short_length(c.col_type)) {
      if (at + 1 > length) return -1;
      len = in[at++];
    } else {
      if (at + 4 > length) return -1;
      len = le_get32(in + at);
      at += 4;
    }
    // Each length is checked against the bytes left before the value is read.
    if (len > length - at) return -1;
    // A variable value longer than its column size is refused, matching the cut pack_col_val
    // makes.
    if ((kind == KIND_STRING || kind == KIND_BLOB) && len > c.col_size) return -1;
    const uint8_t* v = in + at;
    at += len;
    // An unbound column's bytes are still passed over, so at stays in step with the next column.
    if (c.node_idx < 0) continue;  // stepped over
    const uint32_t off = static_col(entry, c).col_offset;
    switch (kind) {
      case KIND_FIXED:
        if (out != nullptr) memcpy(out + off, v, len);
        break;
      case KIND_INT: {
        uint32_t x = 0;
        // The bytes are assembled little-endian into a uint32, which is stored whole whatever the
        // int width.
        for (uint32_t k = 0; k < len; ++k) x |= static_cast<uint32_t>(v[k]) << (8 * k);
        if (out != nullptr) store<uint32_t>(out, off, x);
        break;
      }
      case KIND_STRING:
        if (out != nullptr) {
          if (pos + len + 1 > capacity) return -1;
          memcpy(out + pos, v, len);
          out[pos + len] = 0;
          store<char*>(out, off, reinterpret_cast<char*>(out + pos));
        }
        // pos moves in the sizing pass too, so both passes give the same size. Example: with
        // rec_size 24, "ab" goes at 24 and pos becomes 27.
        pos += len + 1;
        break;
      case KIND_BLOB:
        // Blobs start on a 4-byte boundary. From pos 27 the blob starts at 28, and one of 5 bytes
        // moves pos to 37.
        pos = (pos + 3) & ~uint64_t{3};
        if (out != nullptr) {
          if (pos + 4 + len > capacity) return -1;
          const uint32_t n32 = static_cast<uint32_t>(len);
          memcpy(out + pos, &n32, 4);
          memcpy(out + pos + 4, v, len);
          // The stored pointer is to the length field, the form SysCat_BlobLength and
          // SysCat_BlobBytes take.
          store<uint8_t*>(out, off, out + pos);
        }
        pos += 4 + len;
        break;
      case KIND_NONE: ZENT_ASSERT(!"unpack_sys_entry: Unknown column type");
    }
  }
  // pos is the whole in-memory size: rec_size plus every string and blob placed after it.
  return static_cast<int64_t>(pos);
}

}  // namespace

int sizeof_sys_entry(const SysCat_MAP* entry, const uint8_t* in, size_t length) {
  const int64_t n = walk_row(entry, in, length, nullptr, 0);
  // Sizes that do not fit an int are refused along with malformed rows.
  if (n < 0 || n > INT32_MAX) {
    sc_error(SC_E_ROW);
    return -1;
  }
  return static_cast<int>(n);
}

int unpack_sys_entry(void* out, size_t capacity, const SysCat_MAP* entry, const uint8_t* in,
                     size_t length) {
  const int64_t n = walk_row(entry, in, length, static_cast<uint8_t*>(out), capacity);
  if (n < 0 || n > INT32_MAX) {
    sc_error(SC_E_ROW);
    return -1;
  }
  return static_cast<int>(n);
}

// Sizes the row in one pass, allocates that much and fills it in a second pass. The pointers
// inside point into the same block, so one free releases it all. Returns nullptr for a malformed
// row.
void* SysCat_UnpackRow(const SysCat_MAP* entry, const uint8_t* in, size_t length) {
  const int size = sizeof_sys_entry(entry, in, length);
  if (size < 0) return nullptr;
  void* row = malloc(static_cast<size_t>(size));
  ZENT_ASSERT(row != nullptr && "catalog row: heap overflow");
  if (unpack_sys_entry(row, static_cast<size_t>(size), entry, in, length) < 0) {
    free(row);
    return nullptr;
  }
  return row;
}

// --- Log opcode 17
// --------------------------------------------------------------------------------

uint32_t SysCat_EncodeRecord(const SysCat_RECORD& r, uint8_t* out) {
  // Every record starts with the opcode as 4 little-endian bytes. Any opcode other than VMETA is
  // written as a node record of opcode and node id.
  le_put32(out, r.opcode);
  if (r.opcode != SysCat_OP_VMETA) {
    le_put32(out + 4, r.node_id);
    return SysCat_NODE_REC_SIZE;
  }
  // VMETA layout: prev address at 4, unique at 12, its offset at 16, the anchor at 20 and the
  // anchor's offset at 40.
  Node_EncodeAddr(r.prev, out + 4);
  le_put32(out + 12, r.vmeta.unique);
  le_put32(out + 16, r.vmeta.ofs_unique);
  SysCat_EncodeAnchor(r.vmeta.anchor, out + 20);
  le_put32(out + 40, r.vmeta.ofs_anchor);
  return SysCat_VMETA_REC_SIZE;
}
static_assert(SysCat_VMETA_REC_SIZE == 20 + SysCat_ANCHOR_SIZE + 4);

// Sizes must match exactly, and unknown opcodes are refused. r is zeroed first so that fields the
// opcode does not use read as 0.
int SysCat_DecodeRecord(const uint8_t* in, size_t size, SysCat_RECORD* r) {
  if (size < 4) return -1;
  *r = SysCat_RECORD{};
  r->opcode = le_get32(in);
  switch (r->opcode) {
    case SysCat_OP_VMETA:
      if (size != SysCat_VMETA_REC_SIZE) return -1;
      r->prev = Node_DecodeAddr(in + 4);
      r->vmeta.unique = le_get32(in + 12);
      r->vmeta.ofs_unique = le_get32(in + 16);
      r->vmeta.anchor = SysCat_DecodeAnchor(in + 20);
      r->vmeta.ofs_anchor = le_get32(in + 40);
      return 0;
    case SysCat_OP_CREATE:
    case SysCat_OP_DELETE:
      if (size != SysCat_NODE_REC_SIZE) return -1;
      r->node_id = le_get32(in + 4);
      return 0;
    default: return -1;
  }
}

// Returns a constant string; any unknown opcode reads as INVALID.
const char* SysCat_OpName(uint32_t opcode) {
  switch (opcode) {
    case SysCat_OP_VMETA: return "VMETA";
    case SysCat_OP_CREATE: return "CREATE";
    case SysCat_OP_DELETE: return "DELETE";
    default: return "INVALID";
  }
}
