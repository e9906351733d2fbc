// schema_block.cpp - the DBOPEN reply's schema block (see schema_block.h).
#include "server/schema_block.h"

#include <cstring>

#include "access/idb.h"
#include "base/panic.h"
#include "server/buffer.h"

namespace {

// Byte sizes of the block's fixed parts. Each must equal what dbml_schema_block actually writes
// for that part, because the final assert compares the writer's end with block_size's sum. The
// head is four words: format, item count, index item count and set count.
constexpr uint32_t kHeadSize = 16;
// An item is its 16-byte name followed by the type, elements, size and format words: 16 + 4 * 4 =
// 32.
constexpr uint32_t kItemSize = 32;
// An index item is its name, a zero word and the segment count, then three words for every one of
// the IDB_MAX_SEGS slots, whether used or not.
constexpr uint32_t kIndexItemSize = 120;
// A set's fixed part is its name plus the type, item, path and index counts and the access flags
// word: 16 + 5 * 4 = 36. Its variable lists are added per set in block_size.
constexpr uint32_t kSetFixedSize = 36;

// Writes the block's words in the session's byte order, one after another.
struct BlockWriter {
  uint8_t* p;
  // The session's byte order, compared with kBigEndian; any other value writes little-endian.
  uint32_t order;
  // Stores v in four bytes and moves p past them. For example, 1536 (0x600) is written as 00 00 06
  // 00 in big-endian order and as 00 06 00 00 otherwise.
  void u32(uint32_t v) {
    if (order == kBigEndian) {
      p[0] = static_cast<uint8_t>(v >> 24);
      p[1] = static_cast<uint8_t>(v >> 16);
      p[2] = static_cast<uint8_t>(v >> 8);
      p[3] = static_cast<uint8_t>(v);
    } else {
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>(v >> 8);
      p[2] = static_cast<uint8_t>(v >> 16);
      p[3] = static_cast<uint8_t>(v >> 24);
    }
    p += 4;
  }
  // A schema name travels as its 16 blank-padded bytes (four words).
  void name(const char (&n)[IDB_NAME_LEN]) {
    // Names are plain bytes, so they are copied as they are with no byte-order swap.
    memcpy(p, n, IDB_NAME_LEN);
    p += IDB_NAME_LEN;
  }
};

// Sums the block's byte count in 64 bits so that large counts cannot wrap before the size check.
// Each set adds 4 bytes per list word: 3 per path, 2 per index and 1 per item. For example, a set
// with 2 items, 1 path and 1 index takes 36 + 4 * (3 + 2 + 2) = 64 bytes.
uint64_t block_size(const global& schema) {
  uint64_t n = kHeadSize + uint64_t{kItemSize} * static_cast<uint32_t>(schema.item_cnt) +
               uint64_t{kIndexItemSize} * static_cast<uint32_t>(schema.iitem_cnt) +
               uint64_t{kSetFixedSize} * static_cast<uint32_t>(schema.set_cnt);
  for (int32_t i = 0; i < schema.set_cnt; ++i) {
    const idb_set_descr& d = schema.set[i].s;
    n += 4 * (3 * uint64_t{d.path_cnt} + 2 * uint64_t{d.index_cnt} + d.item_cnt);
  }
  return n;
}

// Maps chk_set_access's result for the 0-based set number to the word sent: -1 gives 3, 1 gives 1,
// and every other result gives 0.
uint32_t access_flags(const db_ctx* ctx, int32_t setno) {
  switch (chk_set_access(ctx, setno)) {
    case -1: return 3;
    case 1: return 1;
    default: return 0;
  }
}

}  // namespace

// Sizes the block first, reserves it with one Buffer_Put_obj call, then fills it in place. This
// means nothing is written unless the whole block fits.
int dbml_schema_block(Buffer* buf, int32_t dbid, idb_session* s) {
  const db_ctx* ctx = idb_get_db_ctx(s, dbid);
  // The session must have this database open; otherwise there is no context to read the schema
  // from.
  ZENT_ASSERT(ctx != nullptr && "db_ctx != NULL");
  const global& schema = *idb_db_schema(ctx);
  const uint64_t n = block_size(schema);
  Buffer_Put_align(buf, 4);
  // A size above UINT32_MAX cannot be one obj, so start stays null and the reply takes the failure
  // path below.
  uint8_t* const start = n <= UINT32_MAX ? Buffer_Put_obj(buf, static_cast<uint32_t>(n)) : nullptr;
  if (start == nullptr || Buffer_SendFailed(buf)) {
    // A -1 return has to leave the codec's send flag set. The test avoids a second put when the
    // buffer has already failed.
    if (!Buffer_SendFailed(buf)) Buffer_Put_obj(buf, UINT32_MAX);  // too big: fail the reply
    return -1;
  }
  // The words follow the session's wire order taken from the buffer, so the client reads them in
  // its own order.
  BlockWriter w{start, buf->wire_order};
  w.u32(kSchemaBlockFormat);
  w.u32(static_cast<uint32_t>(schema.item_cnt));
  w.u32(static_cast<uint32_t>(schema.iitem_cnt));
  w.u32(static_cast<uint32_t>(schema.set_cnt));
  for (int32_t i = 0; i < schema.item_cnt; ++i) {
    const idb_item& it = schema.item[i];
    w.name(it.name);
    w.u32(it.type);
    w.u32(it.elements);
    w.u32(it.size);
    w.u32(it.format);
  }
  for (int32_t i = 0; i < schema.iitem_cnt; ++i) {
    const idb_iitem& ii = schema.iitem[i];
    w.name(ii.name);
    // A zero word sits between an index item's name and its segment count.
    w.u32(0);
    w.u32(ii.seg_cnt);
    // All IDB_MAX_SEGS slots are written every time, which keeps every index item at exactly
    // kIndexItemSize bytes.
    for (int k = 0; k < IDB_MAX_SEGS; ++k) {
      // Slots beyond the segment count carry no meaning: sent as zeros.
      const bool used = static_cast<uint32_t>(k) < ii.seg_cnt;
      w.u32(used ? static_cast<uint32_t>(ii.seg[k].item) : 0);
      w.u32(used ? ii.seg[k].length : 0);
      w.u32(used ? ii.seg[k].flags : 0);
    }
  }
  for (int32_t i = 0; i < schema.set_cnt; ++i) {
    const idb_set& set = schema.set[i];
    const idb_set_descr& d = set.s;
    w.name(d.name);
    w.u32(d.type);
    w.u32(d.item_cnt);
    w.u32(d.path_cnt);
    w.u32(d.index_cnt);
    // The access word is computed for this session from the set's 0-based number i.
    w.u32(access_flags(ctx, i));
    // The per-set lists are written in the order items, paths, then indexes. Their lengths come
    // from the same counts that block_size used.
    for (uint32_t k = 0; k < d.item_cnt; ++k) w.u32(static_cast<uint32_t>(set.entry[k].item));
    for (uint32_t k = 0; k < d.path_cnt; ++k) {
      w.u32(static_cast<uint32_t>(set.path[k].set));
      w.u32(static_cast<uint32_t>(set.path[k].search));
      w.u32(static_cast<uint32_t>(set.path[k].sort));
    }
    for (uint32_t k = 0; k < d.index_cnt; ++k) {
      w.u32(static_cast<uint32_t>(set.index[k].iitem));
      w.u32(set.index[k].collid);
    }
  }
  // Checks that the writer ended exactly at the reserved size, so that block_size and the loops
  // above agree.
  ZENT_ASSERT(w.p == start + n && "buf_p == &buf[nbytes]");
  return 0;
}
