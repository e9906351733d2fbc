// Transaction log records and transactions over a real volume set: the
// record head and meta data bytes, records written alone and packed by
// tag records, walks forward and in reverse through handler tables with
// either end entry, owner handles that no longer (or never did) name a
// node, begin / nested pre-commit / final commit / rollback with both
// chains checked after each step, and a pool change rolled back byte for
// byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/server_counters.h"
#include "storage/llist.h"
#include "storage/storage_testing.h"
#include "storage/tlog_fixture.h"
#include "storage/tlog_state.h"

namespace {

using namespace tlog_test;

// --- Formats -----------------------------------------------------------------------------------

TEST(TlogFormat, RecordHeadIsLittleEndianFieldByField) {
  // Each field gets a value whose bytes all differ, so the golden table shows both each field's
  // place and its byte order: prev 0x04030201 must come out as 1, 2, 3, 4.
  Tlog_RECHEAD h;
  h.prev = 0x04030201;
  h.next = 0x08070605;
  h.txid = 0x0C0B0A09;
  h.opcode = 18;
  h.state = 5;
  // A 16-bit field: 0x1234 must be stored as 0x34 then 0x12, while opcode and state take one byte
  // each.
  h.size = 0x1234;
  h.owner_id = 0x100;
  h.owner_handle = 0xA0B0C0D0;
  uint8_t b[Tlog_OVERHEAD];
  // The golden table below lists 24 bytes for the eight fields; memcmp compares the whole
  // Tlog_OVERHEAD buffer, so any byte the encoder writes outside those fields would show too.
  Tlog_EncodeHead(h, b);
  // clang-format off
  const uint8_t golden[Tlog_OVERHEAD] = {
      1, 2, 3, 4,              // prev
      5, 6, 7, 8,              // next
      9, 10, 11, 12,           // txid
      18,                      // opcode
      5,                       // state
      0x34, 0x12,              // size
      0, 1, 0, 0,              // owner id
      0xD0, 0xC0, 0xB0, 0xA0,  // owner handle
  };
  // clang-format on
  EXPECT_EQ(0, memcmp(b, golden, sizeof b));
  // Decoding the encoded bytes must give every field back, so encoder and decoder agree on each
  // offset and width.
  const Tlog_RECHEAD back = Tlog_DecodeHead(b);
  EXPECT_EQ(back.prev, h.prev);
  EXPECT_EQ(back.next, h.next);
  EXPECT_EQ(back.txid, h.txid);
  EXPECT_EQ(back.opcode, h.opcode);
  EXPECT_EQ(back.state, h.state);
  EXPECT_EQ(back.size, h.size);
  EXPECT_EQ(back.owner_id, h.owner_id);
  EXPECT_EQ(back.owner_handle, h.owner_handle);
}

// --- The transaction stack's own check, on stacks made by hand ---------------

enum class StackFault {
  None,
  SubIdsOutOfOrder,
  SubIdPastTheCount,
  NoBeginRecord,
  CountWrong,
  NothingInLog
};

class StackCheck : public ::testing::TestWithParam<StackFault> {};

TEST_P(StackCheck, FindsWhatIsBroken) {
  // The runtime is built by hand with no node or volume behind it: the anchor names cluster 7 as
  // head and tail with a last block there, so the log counts as holding something until the
  // NothingInLog case resets it.
  tlog::Runtime rt;
  rt.meta.log_anchor.head = rt.meta.log_anchor.tail = 7;
  rt.meta.log_anchor.last_block = Node_ADDR{7, 12, 20};
  EXPECT_TRUE(tlog::stack_sound(rt));  // empty
  const uint32_t subs[] = {3, 2, 3};   // outermost: three begun; then #2, #3
  for (uint32_t i = 0; i < 3; ++i) {
    // Three items are linked in order, their begin positions all in cluster 7 at offsets 12, 52
    // and 92, the second field 10, 11, 12 and the sub ids from subs.
    auto* item = static_cast<tlog::StackItem*>(Llist_AddItem(&rt.stack, sizeof(tlog::StackItem)));
    ASSERT_NE(item, nullptr);
    *item =
        tlog::StackItem{Node_ADDR{7, static_cast<uint16_t>(12 + 40 * i), 20}, 10 + i, subs[i], 0};
  }
  // First is the outermost item with sub id 3; Last is the innermost with sub id 3.
  auto* out = static_cast<tlog::StackItem*>(Llist_First(&rt.stack));
  auto* in = static_cast<tlog::StackItem*>(Llist_Last(&rt.stack));
  switch (GetParam()) {
    case StackFault::None: break;
    // The inner two become 2 and 2: sub ids inside the outermost no longer rise.
    case StackFault::SubIdsOutOfOrder: in->sub_id = 2; break;
    // The outermost now says only two were begun, yet the innermost carries sub id 3.
    case StackFault::SubIdPastTheCount: out->sub_id = 2; break;
    // An empty address as begin position: the item points at no begin record.
    case StackFault::NoBeginRecord: in->begin_pos = Node_ADDR{}; break;
    // The list's count claims four items while three are linked.
    case StackFault::CountWrong: ++rt.stack.count; break;
    // The log anchor is emptied while the stack still holds items that point into it.
    case StackFault::NothingInLog: FPool_InitAnchor(&rt.meta.log_anchor); break;
  }
  // Only the untouched stack passes; each single fault must be caught.
  EXPECT_EQ(tlog::stack_sound(rt), GetParam() == StackFault::None);
  // The count is put back before Llist_Clear so the clear walks the list as it was built.
  if (GetParam() == StackFault::CountWrong) --rt.stack.count;
  Llist_Clear(&rt.stack);
}

INSTANTIATE_TEST_SUITE_P(Faults, StackCheck,
                         ::testing::Values(StackFault::None, StackFault::SubIdsOutOfOrder,
                                           StackFault::SubIdPastTheCount, StackFault::NoBeginRecord,
                                           StackFault::CountWrong, StackFault::NothingInLog));

TEST(TlogFormat, MetaDataHoldsHeaderAnchorsFormatSeedsAndZerosForTheRunTimePart) {
  // Only anchors and seeds are set; the format word is expected to come from the encoder itself.
  Tlog_META m;
  m.log_anchor.head = 0x11;
  m.log_anchor.tail = 0x22;
  m.log_anchor.last_block = Node_ADDR{0x22, 12, 100};
  m.do_log_anchor.head = 0x33;
  m.log_seed = 0xA1B2C3D4;
  m.do_log_seed = 0x01020304;
  uint8_t b[Tlog_META_SIZE];
  // Filled with 0xEE so any byte the encoder leaves alone stands out, above all in the run-time
  // part checked for zeros below.
  memset(b, 0xEE, sizeof b);
  Tlog_EncodeMeta(m, b);
  // Fixed values at bytes 0 and 4 mark the block as a log node's; the log anchor starts at byte 8
  // and the DO_LOG anchor 16 bytes later, at 24.
  EXPECT_EQ(le_get32(b), 0x544Cu);
  EXPECT_EQ(le_get16(b + 4), 6u);
  EXPECT_EQ(le_get32(b + 8), 0x11u);
  EXPECT_EQ(le_get32(b + 24), 0x33u);
  // A new log node's format word says its chains are sealed.
  EXPECT_EQ(le_get32(b + 40), Tlog_FORMAT_SEALED);
  EXPECT_EQ(le_get32(b + 44), 0xA1B2C3D4u);
  EXPECT_EQ(le_get32(b + 48), 0x01020304u);
  // The format word and two seeds take 12 bytes past Tlog_META_DISK_SIZE (40 to 51); every byte
  // after them must be zero.
  for (uint32_t i = Tlog_META_DISK_SIZE + 12; i < Tlog_META_SIZE; ++i) EXPECT_EQ(b[i], 0) << i;
  Tlog_META back;
  ASSERT_EQ(Tlog_DecodeMeta(b, sizeof b, &back), 0);
  EXPECT_EQ(back.log_anchor.last_block.offset, 12);
  EXPECT_EQ(back.do_log_anchor.head, 0x33u);
  EXPECT_EQ(back.format, Tlog_FORMAT_SEALED);
  EXPECT_EQ(back.log_seed, 0xA1B2C3D4u);
  EXPECT_EQ(back.do_log_seed, 0x01020304u);
  // The old log wrote zeros from byte 40 on: format 0, read by the old rules.
  uint8_t old[Tlog_META_SIZE];
  // Zeroing everything from Tlog_META_DISK_SIZE on gives format 0 and both seeds 0, and the block
  // must still decode.
  memcpy(old, b, sizeof old);
  memset(old + Tlog_META_DISK_SIZE, 0, Tlog_META_SIZE - Tlog_META_DISK_SIZE);
  ASSERT_EQ(Tlog_DecodeMeta(old, sizeof old, &back), 0);
  EXPECT_EQ(back.format, 0u);
  EXPECT_EQ(back.do_log_seed, 0u);
  // An older, shorter block with both anchors is read (format 0); anything
  // else is no log node's.
  EXPECT_EQ(Tlog_DecodeMeta(b, Tlog_META_DISK_SIZE, &back), 0);
  // Exactly Tlog_META_DISK_SIZE bytes is the shortest length that decodes; one byte less returns
  // -1.
  EXPECT_EQ(back.format, 0u);
  EXPECT_EQ(Tlog_DecodeMeta(b, Tlog_META_DISK_SIZE - 1, &back), -1);
  // One flipped bit in the first word is enough for the block to be refused.
  b[0] ^= 1;
  EXPECT_EQ(Tlog_DecodeMeta(b, sizeof b, &back), -1);
}

// --- Records -----------------------------------------------------------------------------------

class TlogRecordTest : public TlogFixture {};

// A node with no transaction begun refuses a record with Tlog_E_NO_TX and its LOG stays empty; the
// root node needs no begin.
TEST_F(TlogRecordTest, WriteNeedsAnOpenTransactionOutsideTheRoot) {
  Node* tx = new_tx();
  const uint8_t d[4] = {1, 2, 3, 4};
  Node_ADDR pos;
  EXPECT_EQ(Tlog_WriteRecord(tx, 13, Tlog_CHANNEL_LOG, nullptr, d, 4, &pos), -1);
  EXPECT_EQ(status_code(), Tlog_E_NO_TX);
  EXPECT_TRUE(chain(tx, Tlog_CHANNEL_LOG).empty());
  // The root writes for itself: state 1, txid 0.
  ASSERT_EQ(Tlog_WriteRecord(Tlog_RootNode(), 13, Tlog_CHANNEL_DO_LOG, pool, d, 4, &pos), 0);
  // The root record is written with pool as owner, so its head must carry pool's id and a handle
  // that leads back to pool.
  const auto root = chain(Tlog_RootNode(), Tlog_CHANNEL_DO_LOG);
  // The record, and in its block the seal of the chain's first stretch.
  ASSERT_EQ(root.size(), 2u);
  // The seal shares the record's block (same offset) and, as the seal of the chain's first
  // stretch, has sequence number 1.
  EXPECT_EQ(root[1].head.opcode, Tlog_OP_SEAL);
  EXPECT_EQ(root[1].head.state, Tlog_STATE_SINGLE);
  EXPECT_EQ(root[1].block.offset, root[0].block.offset);
  EXPECT_EQ(Tlog_DecodeSeal(root[1].data.data()).seq, 1u);
  EXPECT_EQ(root[0].head.state, Tlog_STATE_SINGLE);
  EXPECT_EQ(root[0].head.txid, 0u);
  EXPECT_EQ(root[0].head.owner_id, Node_GetId(pool));
  EXPECT_NE(root[0].head.owner_handle, 0u);
  EXPECT_EQ(Node_FromHandleId(root[0].head.owner_handle, Node_GetId(pool)), pool);
}

// Tlog_MAX_DATA bytes plus the record head fill a whole page: the returned position has size
// Vol_PAGESIZE.
TEST_F(TlogRecordTest, ARecordOfFullSizeFillsItsBlockAndReadsBack) {
  Node* tx = new_tx();
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 1), 0);
  std::vector<uint8_t> d(Tlog_MAX_DATA);
  // A pattern of i * 7 so that a shifted or dropped byte would change the comparison.
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 7);
  Node_ADDR pos;
  ASSERT_EQ(Tlog_WriteRecord(tx, 13, Tlog_CHANNEL_LOG, nullptr, d.data(), Tlog_MAX_DATA, &pos), 0);
  EXPECT_EQ(pos.size, Vol_PAGESIZE);
  std::vector<uint8_t> back(Vol_PAGESIZE);
  uint32_t txid = 0;
  // The read returns the data length, not the page size given as room, and reports the transaction
  // id given to Tlog_Begin.
  EXPECT_EQ(Tlog_ReadRecord(tx, &pos, back.data(), Vol_PAGESIZE, &txid),
            static_cast<int>(Tlog_MAX_DATA));
  // The buffer was a page long; cut to the data length before comparing with what was written.
  back.resize(Tlog_MAX_DATA);
  EXPECT_EQ(back, d);
  EXPECT_EQ(txid, 1u);
  // Rewritten in place.
  const uint8_t patch[3] = {9, 9, 9};
  // The update rewrites only the first three bytes: byte 0 becomes 9 while byte 3 keeps its old
  // value.
  ASSERT_EQ(Tlog_UpdateRecord(tx, &pos, patch, 3), 0);
  ASSERT_EQ(Tlog_ReadRecord(tx, &pos, back.data(), 4, nullptr), 4);
  EXPECT_EQ(back[0], 9);
  EXPECT_EQ(back[3], d[3]);
  // One action counted: the data record, not the begin record; 0 asks for all levels.
  EXPECT_EQ(Tlog_NumActions(tx, 0), 1u);
  // One byte over Tlog_MAX_DATA stops the process instead of returning an error.
  EXPECT_DEATH(
      Tlog_WriteRecord(tx, 13, Tlog_CHANNEL_LOG, nullptr, d.data(), Tlog_MAX_DATA + 1, &pos), "");
}

// --- Tag records and walks ---------------------------------------------------------------------

std::vector<int> g_seen;
// Records the first data byte of each record it is handed (-1 when the record has no data) and
// returns 0 so the walk goes on.
int capture(Node*, const void* data, uint32_t, const Node_ADDR*) {
  g_seen.push_back(data != nullptr ? *static_cast<const uint8_t*>(data) : -1);
  return 0;
}
// A nonzero result from a handler stops the walk, and Tlog_Action returns that result, 7 here.
int refuse(Node*, const void*, uint32_t, const Node_ADDR*) { return 7; }

// The table starts with no entries and the given end entry; each entry is appended and the count
// raised. The end entry decides unknown opcodes: 0 stops the walk with result 1, 1 passes them
// over.
Tlog_ACTIONTABLE table_of(std::initializer_list<Tlog_ACTION> entries, uint32_t end) {
  Tlog_ACTIONTABLE t{{}, 0, end};
  for (const Tlog_ACTION& a : entries) t.entries[t.count++] = a;
  return t;
}

class TlogWalkTest : public TlogFixture {
 protected:
  // n records of opcode op and data {first + i, ...} of size bytes each, in
  // tag blocks on tx's LOG.
  void add_tagged(Node* tx, int n, uint8_t op, uint32_t size, uint8_t first) {
    // Each call opens, flushes and closes its own tag record, so its records never share a block
    // with another call's.
    Tlog_TAGREC tag;
    ASSERT_EQ(Tlog_InitTagRecord(tx, &tag, Tlog_CHANNEL_LOG), 0);
    for (int i = 0; i < n; ++i) {
      std::vector<uint8_t> d(size, 0);
      d[0] = static_cast<uint8_t>(first + i);
      ASSERT_EQ(Tlog_AddBufferToTagRecord(&tag, op, nullptr, d.data(), size), 0);
    }
    ASSERT_EQ(Tlog_FlushTagRecord(&tag), 0);
    Tlog_CloseTagRecord(&tag);
  }
};

// Records in a tag block are packed with each start rounded up to four bytes; the offsets below
// follow from a 24-byte head.
TEST_F(TlogWalkTest, TagRecordsPackBlocksOnFourByteBoundaries) {
  Node* tx = new_tx();
  ASSERT_EQ(Tlog_Begin(tx, "t", 1), 0);
  Tlog_TAGREC tag;
  ASSERT_EQ(Tlog_InitTagRecord(tx, &tag, Tlog_CHANNEL_LOG), 0);
  const uint8_t one = 0x41;
  // 24-byte head plus one data byte is 25, rounded up to 28 for the next record's start.
  ASSERT_EQ(Tlog_AddBufferToTagRecord(&tag, 13, pool, &one, 1), 0);  // 25 bytes
  EXPECT_EQ(tag.next_offset, 28u);
  std::vector<uint8_t> big(5000, 0x42);
  // 24 + 5000 = 5024 is already a multiple of four, so the next record would start at 28 + 5024 =
  // 5052.
  ASSERT_EQ(Tlog_AddBufferToTagRecord(&tag, 14, nullptr, big.data(), 5000), 0);
  EXPECT_EQ(tag.next_offset, 28u + 5024u);
  // Too large for what is left: the block goes out first, a new one starts.
  std::vector<uint8_t> more(4000, 0x43);
  ASSERT_EQ(Tlog_AddBufferToTagRecord(&tag, 15, nullptr, more.data(), 4000), 0);
  // The 4000-byte record did not fit after 5052, so the full block was written and the record
  // opens a new one at 0: 24 + 4000 = 4024.
  EXPECT_EQ(tag.next_offset, 4024u);
  ASSERT_EQ(Tlog_FlushTagRecord(&tag), 0);
  Tlog_CloseTagRecord(&tag);

  const auto recs = chain(tx, Tlog_CHANNEL_LOG);
  // The begin record first, then 13 and 14 sharing a block, then 15 alone in the next block.
  ASSERT_EQ(recs.size(), 4u);  // begin, then 13 and 14 in one block, 15 in the next
  EXPECT_EQ(opcodes(recs), (std::vector<uint32_t>{3, 13, 14, 15}));
  EXPECT_EQ(states(recs), (std::vector<uint32_t>{2, 5, 5, 5}));
  // Inside a tag block, the first record sits at offset 0 and its next gives the second's start,
  // 28; the second's next of 0 closes the block's list.
  EXPECT_EQ(recs[1].offset, 0u);
  EXPECT_EQ(recs[1].head.prev, 0u);
  EXPECT_EQ(recs[1].head.next, 28u);
  EXPECT_EQ(recs[2].offset, 28u);
  EXPECT_EQ(recs[2].head.prev, 28u);
  EXPECT_EQ(recs[2].head.next, 0u);
  // Record 15 is alone in its block, so both links are 0.
  EXPECT_EQ(recs[3].head.prev, 0u);
  EXPECT_EQ(recs[3].head.next, 0u);
  // Record 15 must not be in the same block as 14.
  EXPECT_NE(recs[3].block.cluster == recs[2].block.cluster &&
                recs[3].block.offset == recs[2].block.offset,
            true);
  // Record 13 was added with pool as owner and keeps that id; its data is the single byte 0x41.
  EXPECT_EQ(recs[1].head.owner_id, Node_GetId(pool));
  EXPECT_EQ(recs[1].data, std::vector<uint8_t>{0x41});
  // Three actions for three data records; the begin record is not counted.
  EXPECT_EQ(Tlog_NumActions(tx, 0), 3u);
}

// Reading by position works only when the record has its block to itself; the begin record
// qualifies, tagged records sharing a block do not.
TEST_F(TlogWalkTest, OnlyARecordAloneInItsBlockIsReadBackByPosition) {
  Node* tx = new_tx();
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 1), 0);
  add_tagged(tx, 2, 13, 10, 1);
  const auto recs = chain(tx, Tlog_CHANNEL_LOG);
  ASSERT_EQ(recs.size(), 3u);
  uint8_t buf[16];
  // The begin record has no comment, so reading it by position returns 0 bytes.
  EXPECT_EQ(Tlog_ReadRecord(tx, &recs[0].block, buf, sizeof buf, nullptr), 0);  // the begin record
  // recs[1] shares its block with the second tagged record, and reading it stops the process with
  // a message containing "not alone".
  EXPECT_DEATH(Tlog_ReadRecord(tx, &recs[1].block, buf, sizeof buf, nullptr), "not alone");
}

TEST_F(TlogWalkTest, TheFirstTagBlockOfAnEmptyChainOpensTheUnit) {
  Node* tx = new_tx();
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 1), 0);
  Tlog_TAGREC tag;
  // DO_LOG is still empty here: Tlog_Begin wrote its begin record on LOG only.
  ASSERT_EQ(Tlog_InitTagRecord(tx, &tag, Tlog_CHANNEL_DO_LOG), 0);
  const uint8_t d = 1;
  ASSERT_EQ(Tlog_AddBufferToTagRecord(&tag, 13, nullptr, &d, 1), 0);
  ASSERT_EQ(Tlog_AddBufferToTagRecord(&tag, 13, nullptr, &d, 1), 0);
  ASSERT_EQ(Tlog_FlushTagRecord(&tag), 0);
  ASSERT_EQ(Tlog_AddBufferToTagRecord(&tag, 13, nullptr, &d, 1), 0);
  ASSERT_EQ(Tlog_FlushTagRecord(&tag), 0);
  Tlog_CloseTagRecord(&tag);
  // Only the first record opens the unit (state 2); the rest, even the one in the block after the
  // first flush, get state 5.
  EXPECT_EQ(states(chain(tx, Tlog_CHANNEL_DO_LOG)), (std::vector<uint32_t>{2, 5, 5}));
}

// Records of 300 bytes fit five to a block; records of 1000 bytes eight to a block, so 40 of them
// take five blocks.
TEST_F(TlogWalkTest, ReverseWalksGoBackInsideEachBlockAndAcrossBlocks) {
  Node* tx = new_tx();
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 1), 0);
  add_tagged(tx, 5, 13, 300, 10);    // one block of five
  add_tagged(tx, 40, 14, 1000, 20);  // five blocks of eight
  // End entry 1: the begin record, whose opcode is not in the table, is passed over instead of
  // stopping the walk.
  const Tlog_ACTIONTABLE t = table_of({{13, capture}, {14, capture}}, 1);
  g_seen.clear();
  ASSERT_EQ(Tlog_Action(tx, Tlog_CHANNEL_LOG, &t, nullptr, nullptr, nullptr, 0), 0);
  std::vector<int> forward;
  for (int i = 0; i < 5; ++i) forward.push_back(10 + i);
  for (int i = 0; i < 40; ++i) forward.push_back(20 + i);
  EXPECT_EQ(g_seen, forward);
  // All 45 tagged records were handed to capture; the passed-over begin record was not.
  EXPECT_EQ(Tlog_NumDispatched(), 45u);
  g_seen.clear();
  // Last argument 1 walks in reverse: back through the records inside each block, then to the
  // block before, giving exactly the forward order turned around.
  ASSERT_EQ(Tlog_Action(tx, Tlog_CHANNEL_LOG, &t, nullptr, nullptr, nullptr, 1), 0);
  EXPECT_EQ(g_seen, std::vector<int>(forward.rbegin(), forward.rend()));
}

// Each call puts three 2000-byte records in a block of its own, so the chain is a begin record and
// three blocks of three.
TEST_F(TlogWalkTest, TheStopBlockIsWalkedWholeAndNothingAfterIt) {
  Node* tx = new_tx();
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 1), 0);
  add_tagged(tx, 3, 13, 2000, 1);  // one block
  add_tagged(tx, 3, 13, 2000, 4);  // the stop block
  add_tagged(tx, 3, 13, 2000, 7);
  const auto recs = chain(tx, Tlog_CHANNEL_LOG);
  // recs[0] is the begin record and recs[1..3] the first block, so recs[4] opens the second block,
  // which is the stop block.
  const Node_ADDR stop = recs[4].block;
  const Tlog_ACTIONTABLE t = table_of({{13, capture}}, 1);
  g_seen.clear();
  ASSERT_EQ(Tlog_Action(tx, Tlog_CHANNEL_LOG, &t, nullptr, &stop, nullptr, 0), 0);
  // Forward, the walk ends after all of the stop block: the third block's 7, 8 and 9 are never
  // handed on.
  EXPECT_EQ(g_seen, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  g_seen.clear();
  ASSERT_EQ(Tlog_Action(tx, Tlog_CHANNEL_LOG, &t, nullptr, &stop, nullptr, 1), 0);
  // In reverse the walk starts at the end and still takes the stop block whole, ending at 4.
  EXPECT_EQ(g_seen, (std::vector<int>{9, 8, 7, 6, 5, 4}));
}

struct UnknownOpcodeCase {
  const char* name;
  uint32_t end;
  // Lists opcode 14 with a null handler, instead of leaving it out of the table.
  bool null_entry;  // opcode 14 listed without a handler
  int result;
  std::vector<int> seen;
};

class TlogTableTest : public TlogWalkTest,
                      public ::testing::WithParamInterface<UnknownOpcodeCase> {};

// The chain holds 13, 13, 14, 13 with first bytes 1, 2, 3, 4; only 13 has a handler, and the begin
// record's opcode 3 is listed with none.
TEST_P(TlogTableTest, UnknownOpcodesStopOrArePassedOverByTheEndEntry) {
  const UnknownOpcodeCase& c = GetParam();
  Node* tx = new_tx();
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 1), 0);
  // Each call flushes its own block, so the 14 record sits between the 13 records in walk order.
  add_tagged(tx, 2, 13, 10, 1);
  add_tagged(tx, 1, 14, 10, 3);
  add_tagged(tx, 1, 13, 10, 4);
  // A listed entry with a null handler counts as known: its records are passed over without a
  // call.
  const Tlog_ACTIONTABLE t = c.null_entry
                                 ? table_of({{3, nullptr}, {13, capture}, {14, nullptr}}, c.end)
                                 : table_of({{3, nullptr}, {13, capture}}, c.end);
  g_seen.clear();
  // Case EndZeroStops: the walk returns 1 at record 3 after seeing 1 and 2. EndOneSkips and
  // NullHandlerIsMatched go on to 4 and return 0.
  EXPECT_EQ(Tlog_Action(tx, Tlog_CHANNEL_LOG, &t, nullptr, nullptr, nullptr, 0), c.result);
  EXPECT_EQ(g_seen, c.seen);
}

INSTANTIATE_TEST_SUITE_P(Ends, TlogTableTest,
                         ::testing::Values(UnknownOpcodeCase{"EndZeroStops", 0, false, 1, {1, 2}},
                                           UnknownOpcodeCase{"EndOneSkips", 1, false, 0, {1, 2, 4}},
                                           UnknownOpcodeCase{
                                               "NullHandlerIsMatched", 0, true, 0, {1, 2, 4}}),
                         [](const auto& p) { return std::string(p.param.name); });

// A walk over an empty chain returns 0 and logs nothing, even with a message given.
TEST_F(TlogWalkTest, AHandlersResultStopsTheWalkAndAnEmptyChainLogsNothing) {
  Node* tx = new_tx();
  const Tlog_ACTIONTABLE t = table_of({{13, refuse}}, 0);
  // The chain is still empty: no transaction has begun, so there is not even a begin record.
  EXPECT_EQ(Tlog_Action(tx, Tlog_CHANNEL_LOG, &t, nullptr, nullptr, "never logged", 0), 0);
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 1), 0);
  add_tagged(tx, 3, 13, 10, 1);
  const Tlog_ACTIONTABLE t2 = table_of({{3, nullptr}, {13, refuse}}, 0);
  // refuse answers the first 13 record with 7, so the walk stops there and the two records after
  // it are never handed on.
  EXPECT_EQ(Tlog_Action(tx, Tlog_CHANNEL_LOG, &t2, nullptr, nullptr, nullptr, 0), 7);
  EXPECT_EQ(Tlog_NumDispatched(), 1u);
}

// The owner handle is a number checked against a table, never a pointer:
// a record naming a node that is gone, or carrying a handle from another
// run or none that was ever given, is passed over without touching memory.
TEST_F(TlogWalkTest, OwnerHandlesThatNoLongerNameTheirNodeArePassedOver) {
  Node* tx = new_tx();
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 1), 0);
  // A node of its own that owns one record, then is deleted before the walk.
  Node* gone = Node_Create(1);
  ASSERT_NE(gone, nullptr);
  const uint32_t gone_id = Node_GetId(gone);
  Tlog_TAGREC tag;
  ASSERT_EQ(Tlog_InitTagRecord(tx, &tag, Tlog_CHANNEL_LOG), 0);
  uint8_t d = 1;
  ASSERT_EQ(Tlog_AddBufferToTagRecord(&tag, 13, pool, &d, 1), 0);
  d = 2;
  ASSERT_EQ(Tlog_AddBufferToTagRecord(&tag, 13, gone, &d, 1), 0);
  ASSERT_EQ(Tlog_FlushTagRecord(&tag), 0);
  Tlog_CloseTagRecord(&tag);
  // After the delete, the record with d = 2 names an owner that is no longer there.
  ASSERT_EQ(Node_Delete(gone), 0);
  // A node made in the freed slot has another id: the handle does not name it.
  Node* reuse = Node_Create(1);
  ASSERT_NE(reuse, nullptr);
  // Index 0 is the begin record, 1 is pool's record and 2 the deleted node's; its handle with the
  // old id resolves to nothing, though reuse may hold the same slot.
  EXPECT_EQ(Node_FromHandleId(chain(tx, Tlog_CHANNEL_LOG)[2].head.owner_handle, gone_id), nullptr);
  const Tlog_ACTIONTABLE t = table_of({{3, nullptr}, {13, capture}}, 0);
  g_seen.clear();
  ASSERT_EQ(Tlog_Action(tx, Tlog_CHANNEL_LOG, &t, nullptr, nullptr, nullptr, 0), 0);
  // Only pool's record reaches capture; the orphaned one is passed over, and with end entry 0 the
  // walk still returns 0.
  EXPECT_EQ(g_seen, std::vector<int>{1});
  // During recovery the id decides: the deleted node is not found either.
  Tlog_SetRecovery(1);
  g_seen.clear();
  ASSERT_EQ(Tlog_Action(tx, Tlog_CHANNEL_LOG, &t, nullptr, nullptr, nullptr, 0), 0);
  // Recovery is switched off before the checks so later tests in the process start without it.
  Tlog_SetRecovery(0);
  EXPECT_EQ(g_seen, std::vector<int>{1});
}

// 6 handles by 4 ids, 24 lookups, each given only numbers; each must return null without reading
// through the number.
TEST(TlogHandleIds, AnyNumberIsBoundCheckedAndNeverDereferenced) {
  // Numbers as a disk may hold them: zero, past the table, wrong generation,
  // a pointer's low bits.
  for (uint32_t h : {0u, 1u, 0xFFFFFu, 0xFFFFFFFFu, 0x12345678u, 0x7F00A010u})
    for (uint32_t id : {0u, 1u, 100u, 0xFFFFFFFFu}) EXPECT_EQ(Node_FromHandleId(h, id), nullptr);
}

// --- Transactions ------------------------------------------------------------------------------

class TlogTxTest : public TlogFixture {
 protected:
  // Final commit of tx, checked: one force, the node idle with both chains
  // empty. The root DO_LOG's record count before it.
  size_t final_commit(Node* tx) {
    // Snapshots the root's DO_LOG length and the force count, so the checks after the final commit
    // can see exactly one force.
    const size_t root_before = chain(Tlog_RootNode(), Tlog_CHANNEL_DO_LOG).size();
    const uint32_t forces = Tlog_Counters()->forces;
    Tlog_FinalCommit(tx);
    EXPECT_EQ(Tlog_Counters()->forces, forces + 1);
    EXPECT_EQ(Tlog_TxDepth(tx), 0u);
    EXPECT_TRUE(chain(tx, Tlog_CHANNEL_LOG).empty());
    EXPECT_TRUE(chain(tx, Tlog_CHANNEL_DO_LOG).empty());
    // Returns the root's length before, so callers can index the records the final commit added,
    // starting at that position.
    return root_before;
  }
};

TEST_F(TlogTxTest, BeginNestCommitAndFinalCommitWithBothChainsAfterEachStep) {
  Node* tx = new_tx();
  Node_ADDR a = alloc(100, nullptr);
  // a and b get a value outside any transaction first, so later reads can tell the committed value
  // from the old one.
  write(a, 0x11, nullptr);
  Node_ADDR b = alloc(100, nullptr);
  write(b, 0x12, nullptr);
  // Transaction id 7 with the comment "outer": depth 1 and sub id 1.
  ASSERT_EQ(Tlog_Begin(tx, "outer", 7), 0);
  EXPECT_EQ(Tlog_TxDepth(tx), 1u);
  EXPECT_EQ(Tlog_SubID(tx), 1u);
  auto log = chain(tx, Tlog_CHANNEL_LOG);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].head.opcode, Tlog_OP_BEGIN);
  EXPECT_EQ(log[0].head.state, Tlog_STATE_FIRST);
  // The begin record carries the comment as text with its terminating zero, the last data byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(log[0].data.data())), "outer");
  EXPECT_EQ(log[0].data.back(), 0);

  // One write in the outer level, then a nested begin (id 8, no comment) and a write in it.
  write(a, 0x21, tx);
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 8), 0);
  EXPECT_EQ(Tlog_SubID(tx), 2u);
  write(b, 0x22, tx);
  log = chain(tx, Tlog_CHANNEL_LOG);
  // The log holds begin, write, begin, write; only the outermost begin opens the unit (state 2),
  // the rest are state 5.
  EXPECT_EQ(opcodes(log), (std::vector<uint32_t>{3, 18, 3, 18}));
  EXPECT_EQ(states(log), (std::vector<uint32_t>{2, 5, 5, 5}));
  // Record heads carry the sub id, not the id given to Tlog_Begin: 1 for the outer level's write,
  // 2 for the nested begin and its write.
  EXPECT_EQ(log[1].head.txid, 1u);
  EXPECT_EQ(log[2].head.txid, 2u);
  EXPECT_EQ(log[2].head.size, 0u);  // no comment
  EXPECT_EQ(log[3].head.txid, 2u);
  // Counted by the id given to Tlog_Begin: id 8 has one write, 0 counts both levels' writes and no
  // begin records.
  EXPECT_EQ(Tlog_NumActions(tx, 8), 1u);
  EXPECT_EQ(Tlog_NumActions(tx, 0), 2u);

  // The nested commit folds the level: nothing is dispatched, no DO_LOG.
  ASSERT_EQ(Tlog_Commit(tx), 0);
  // After the nested commit the depth is back to 1, the writes still count as 2 and LOG keeps all
  // four records.
  EXPECT_EQ(Tlog_TxDepth(tx), 1u);
  EXPECT_EQ(Tlog_NumActions(tx, 0), 2u);
  EXPECT_EQ(chain(tx, Tlog_CHANNEL_LOG).size(), 4u);
  EXPECT_TRUE(chain(tx, Tlog_CHANNEL_DO_LOG).empty());

  // The outermost pre-commit prepares the root's records in DO_LOG.
  ASSERT_EQ(Tlog_Commit(tx), 0);
  // The outermost commit only pre-commits: the depth stays 1 until the final commit.
  EXPECT_EQ(Tlog_TxDepth(tx), 1u);
  // Closed (state 3 last) and with the block its seal will take.
  const auto do_log = chain(tx, Tlog_CHANNEL_DO_LOG);
  // Two records for the two writes plus the seal block: states 2 (opens), 3 (closes) and 1 for the
  // seal.
  EXPECT_EQ(opcodes(do_log), (std::vector<uint32_t>{18, 18, Tlog_OP_SEAL}));
  EXPECT_EQ(states(do_log), (std::vector<uint32_t>{2, 3, 1}));
  // The pre-committed change is not yet applied to the pool.
  EXPECT_EQ(first_byte(a), 0x11);  // not yet visible

  // The final commit moves the unit onto the root's DO_LOG: three records starting at root_before.
  const size_t root_before = final_commit(tx);
  const auto root = chain(Tlog_RootNode(), Tlog_CHANNEL_DO_LOG);
  ASSERT_EQ(root.size(), root_before + 3);
  // The unit keeps its opening and closing states on the root, followed by its seal.
  EXPECT_EQ(root[root_before].head.state, Tlog_STATE_FIRST);
  EXPECT_EQ(root[root_before + 1].head.state, Tlog_STATE_LAST);
  EXPECT_EQ(root[root_before + 2].head.opcode, Tlog_OP_SEAL);
  EXPECT_EQ(first_byte(a), 0x21);
  EXPECT_EQ(first_byte(b), 0x22);
  // After the final commit the pool keeps no log entry for a's cluster.
  EXPECT_EQ(Node_FindLogRecord(pool, a.cluster), nullptr);  // the entries went
  pool_test::check_pool(pool);
}

TEST_F(TlogTxTest, AOneRecordUnitIsClosedWithStateFour) {
  Node* tx = new_tx();
  Node_ADDR a = alloc(100, nullptr);
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 1), 0);
  write(a, 0x31, tx);
  ASSERT_EQ(Tlog_Commit(tx), 0);
  Tlog_FinalCommit(tx);
  // Seals are filtered out so that root.back() is the unit's data record, not its seal.
  const auto root = without_seals(chain(Tlog_RootNode(), Tlog_CHANNEL_DO_LOG));
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(chain(Tlog_RootNode(), Tlog_CHANNEL_DO_LOG).back().head.opcode, Tlog_OP_SEAL);
  // A unit of one record is both first and last: state ONLY.
  EXPECT_EQ(root.back().head.state, Tlog_STATE_ONLY);
  EXPECT_EQ(root.back().head.opcode, Tlog_OP_POOL_RECORD);
  EXPECT_EQ(first_byte(a), 0x31);
}

TEST_F(TlogTxTest, SubTransactionIdsCountBeginsWithinTheOutermost) {
  Node* tx = new_tx();
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 10), 0);
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 11), 0);
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 12), 0);
  // Three begins within the outermost: sub ids 1, 2 and 3.
  EXPECT_EQ(Tlog_SubID(tx), 3u);
  // Given a sub id, returns the sub id of the live level holding it; while all three levels are
  // open, each holds itself.
  EXPECT_EQ(Tlog_EnclosingSubID(tx, 2), 2u);
  EXPECT_EQ(Tlog_EnclosingSubID(tx, 1), 1u);
  ASSERT_EQ(Tlog_Commit(tx), 0);
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 13), 0);
  // Sub ids count every begin within the outermost: after the commit of level 3, the next begin
  // gets 4, not 3 again.
  EXPECT_EQ(Tlog_SubID(tx), 4u);
  EXPECT_EQ(Tlog_TxID(tx), 13u);
  // Sub 3 was folded into sub 2 by the commit, so sub id 3 now maps to 2.
  EXPECT_EQ(Tlog_EnclosingSubID(tx, 3), 2u);
  // Id 0 rolls back every level: depth and sub id drop to 0.
  ASSERT_EQ(Tlog_Rollback(tx, 0), 0);
  EXPECT_EQ(Tlog_TxDepth(tx), 0u);
  EXPECT_EQ(Tlog_SubID(tx), 0u);
}

// Blocks of four sizes, each filled with its size's low byte (3000 gives 184), are changed in two
// levels and rolled back one level at a time.
TEST_F(TlogTxTest, RollbackToABeginRecordThenCompleteRestoresThePoolByteForByte) {
  Node* tx = new_tx();
  std::vector<Node_ADDR> blocks;
  for (uint32_t size : {100u, 700u, 3000u, 50u}) {
    blocks.push_back(alloc(size, nullptr));
    write(blocks.back(), static_cast<uint8_t>(size), nullptr);
  }
  // The pool is synced before the image is taken, so image and pool shape reflect what was
  // written.
  Vol_Sync(Vol_TIO_SYNC);
  const std::vector<uint8_t> image = pool_image();
  const pool_test::PoolShape shape = pool_test::check_pool(pool);

  ASSERT_EQ(Tlog_Begin(tx, "outer", 1), 0);
  write(blocks[0], 0xA1, tx);
  Node_ADDR fresh = alloc(20000, tx);  // a new cluster
  write(fresh, 0xA2, tx);
  ASSERT_EQ(Tlog_Begin(tx, "inner", 2), 0);
  // Taken after the inner begin: LOG minus that begin record is what the outer level wrote, and
  // the rollback to 2 must leave exactly that.
  const size_t outer_records = chain(tx, Tlog_CHANNEL_LOG).size() - 1;
  write(blocks[2], 0xB1, tx);
  ASSERT_EQ(Pool_Free(pool, &blocks[1], tx), 0);
  // The inner level writes, frees and reallocates blocks, each of which the rollback must undo.
  ASSERT_EQ(Pool_ReAlloc(pool, 1000, &blocks[3], tx), 0);

  // Back to the inner begin record: its records leave LOG, the outer's stay.
  ASSERT_EQ(Tlog_Rollback(tx, 2), 0);
  // Rolling back to id 2 ends only the inner level; depth 1 remains.
  EXPECT_EQ(Tlog_TxDepth(tx), 1u);
  EXPECT_EQ(chain(tx, Tlog_CHANNEL_LOG).size(), outer_records);
  // Seen through tx, the outer write stays while block 2's inner write is gone.
  EXPECT_EQ(first_byte(blocks[0], tx), 0xA1);
  EXPECT_EQ(first_byte(blocks[2], tx), static_cast<uint8_t>(3000));
  // The outer level's records less its begin record are the actions left.
  EXPECT_EQ(Tlog_NumActions(tx, 0), outer_records - 1);

  // Rolling back to id 1 ends the outermost too, and with it the new cluster, restoring the pool
  // to the synced image.
  ASSERT_EQ(Tlog_Rollback(tx, 1), 0);
  EXPECT_EQ(Tlog_TxDepth(tx), 0u);
  EXPECT_TRUE(chain(tx, Tlog_CHANNEL_LOG).empty());
  EXPECT_TRUE(chain(tx, Tlog_CHANNEL_DO_LOG).empty());
  const pool_test::PoolShape after = pool_test::check_pool(pool);
  EXPECT_EQ(after.used_blocks, shape.used_blocks);
  EXPECT_EQ(after.free_blocks, shape.free_blocks);
  EXPECT_EQ(pool_image(), image);
  // Every log record still in use is in the cache: the rollback held on to none.
  EXPECT_EQ(Node_LogRecordUsage(nullptr) - Node_LogRecordCached(), 0u);
}

TEST_F(TlogTxTest, RollbackAfterPreCommitUndoesTheChangeToo) {
  Node* tx = new_tx();
  Node_ADDR a = alloc(300, nullptr);
  write(a, 0x01, nullptr);
  const std::vector<uint8_t> image = pool_image();
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 1), 0);
  write(a, 0x02, tx);
  alloc(30000, tx);
  // The pre-commit writes the unit into DO_LOG, which the rollback below must empty as well as
  // undo the pool changes.
  ASSERT_EQ(Tlog_Commit(tx), 0);
  EXPECT_FALSE(chain(tx, Tlog_CHANNEL_DO_LOG).empty());
  // Rolling back to the current transaction id also undoes the 30000-byte allocation: the pool
  // image matches the one taken before begin.
  ASSERT_EQ(Tlog_Rollback(tx, Tlog_TxID(tx)), 0);
  EXPECT_TRUE(chain(tx, Tlog_CHANNEL_DO_LOG).empty());
  EXPECT_EQ(pool_image(), image);
  EXPECT_EQ(first_byte(a), 0x01);
}

TEST_F(TlogTxTest, IdleAndUnknownTransactionsAreRefusedAndChangeNothing) {
  Node* tx = new_tx();
  EXPECT_EQ(Tlog_Commit(tx), -1);
  EXPECT_EQ(status_code(), Tlog_E_NO_TX);
  ASSERT_EQ(Tlog_Begin(tx, "x", 5), 0);
  Node_ADDR a = alloc(100, tx);
  (void)a;
  const auto before = chain(tx, Tlog_CHANNEL_LOG);
  // Id 6 was never begun: refused with Tlog_E_NO_TX, and the log and depth are left as they were.
  EXPECT_EQ(Tlog_Rollback(tx, 6), -1);
  EXPECT_EQ(status_code(), Tlog_E_NO_TX);
  EXPECT_EQ(chain(tx, Tlog_CHANNEL_LOG).size(), before.size());
  EXPECT_EQ(Tlog_TxDepth(tx), 1u);
  const uint32_t rollbacks = Tlog_Counters()->rollbacks;
  // Rolling back the one open id counts one rollback and leaves the node idle.
  ASSERT_EQ(Tlog_Rollback(tx, 5), 0);  // the only one: complete
  EXPECT_EQ(Tlog_Counters()->rollbacks, rollbacks + 1);
  EXPECT_EQ(Tlog_TxDepth(tx), 0u);
}

TEST_F(TlogTxTest, AFinalCommitWithNothingForTheRootStillForcesAndEnds) {
  Node* tx = new_tx();
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 1), 0);
  ASSERT_EQ(Tlog_Commit(tx), 0);
  const size_t root_before = final_commit(tx);
  // A transaction that wrote nothing still forces once in final_commit, but adds no record to the
  // root.
  EXPECT_EQ(chain(Tlog_RootNode(), Tlog_CHANNEL_DO_LOG).size(), root_before);
}

// A pre-commit that stopped half-way leaves records in DO_LOG; the complete
// rollback that follows must empty DO_LOG too, or the next pre-commit of
// the node stops the process on them.
int g_precommit_calls = 0;
int half_way(Node*, const void* data, uint32_t, const Node_ADDR*) {
  // The second call fails with 3, after the first has left one SYSCAT record in the action node's
  // DO_LOG.
  if (++g_precommit_calls == 2) return 3;
  return Tlog_WriteRecord(Tlog_ActionNode(), Tlog_OP_SYSCAT, Tlog_CHANNEL_DO_LOG, nullptr, data, 1,
                          nullptr);
}
// Lets the rollback and final commit pass SYSCAT records without doing anything.
int syscat_done(Node*, const void*, uint32_t, const Node_ADDR*) { return 0; }

// Two SYSCAT records on LOG make the pre-commit handler run twice, and it fails on the second.
TEST_F(TlogTxTest, APreCommitThatFailedHalfWayLeavesNothingAfterRollback) {
  Tlog_SetHandler(Tlog_TABLE_PRECOMMIT, Tlog_OP_SYSCAT, half_way);
  Tlog_SetHandler(Tlog_TABLE_ROLLBACK, Tlog_OP_SYSCAT, syscat_done);
  Tlog_SetHandler(Tlog_TABLE_FINALCOMMIT, Tlog_OP_SYSCAT, syscat_done);
  Node* tx = new_tx();
  g_precommit_calls = 0;
  const uint8_t d = 1;
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 1), 0);
  ASSERT_EQ(Tlog_WriteRecord(tx, Tlog_OP_SYSCAT, Tlog_CHANNEL_LOG, nullptr, &d, 1, nullptr), 0);
  ASSERT_EQ(Tlog_WriteRecord(tx, Tlog_OP_SYSCAT, Tlog_CHANNEL_LOG, nullptr, &d, 1, nullptr), 0);
  // The handler's 3 turns into -1 with Tlog_E_PRECOMMIT, and the record written by the first call
  // stays in DO_LOG.
  EXPECT_EQ(Tlog_Commit(tx), -1);
  EXPECT_EQ(status_code(), Tlog_E_PRECOMMIT);
  // That leftover record must be gone after the rollback below.
  EXPECT_EQ(chain(tx, Tlog_CHANNEL_DO_LOG).size(), 1u);
  ASSERT_EQ(Tlog_Rollback(tx, Tlog_TxID(tx)), 0);
  EXPECT_TRUE(chain(tx, Tlog_CHANNEL_DO_LOG).empty());
  // The node's next transaction pre-commits and commits as usual.
  g_precommit_calls = -10;
  // Set to -10 before this begin so its one pre-commit call makes the counter -9, never 2, and it
  // succeeds.
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 2), 0);
  ASSERT_EQ(Tlog_WriteRecord(tx, Tlog_OP_SYSCAT, Tlog_CHANNEL_LOG, nullptr, &d, 1, nullptr), 0);
  ASSERT_EQ(Tlog_Commit(tx), 0);
  Tlog_FinalCommit(tx);
  EXPECT_EQ(Tlog_TxDepth(tx), 0u);
}

TEST_F(TlogTxTest, CountersFollowBeginsCommitsAndRollbacks) {
  const Tlog_COUNTERS before = *Tlog_Counters();
  const uint64_t history_before = server_counters.commits.load();
  Node* tx = new_tx();
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 1), 0);
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 2), 0);
  ASSERT_EQ(Tlog_Commit(tx), 0);
  ASSERT_EQ(Tlog_Commit(tx), 0);
  Tlog_FinalCommit(tx);
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 3), 0);
  ASSERT_EQ(Tlog_Rollback(tx, 0), 0);  // only a begin record: a handler ran
  const Tlog_COUNTERS* c = Tlog_Counters();
  // Ids 1 and 3 are top begins, 2 a sub begin; each Commit call counts as a pre-commit, nested or
  // not.
  EXPECT_EQ(c->top_begins, before.top_begins + 2);
  EXPECT_EQ(c->sub_begins, before.sub_begins + 1);
  EXPECT_EQ(c->precommits, before.precommits + 2);
  EXPECT_EQ(c->rollbacks, before.rollbacks + 1);
  // Only the one final commit adds to the server's commit count.
  EXPECT_EQ(server_counters.commits.load(), history_before + 1);
  // Returns the final commits counted so far and starts the count again, so a second call right
  // after gives 0.
  EXPECT_EQ(Tlog_TakeFinalCommits(), before.final_commits + 1);
  EXPECT_EQ(Tlog_TakeFinalCommits(), 0u);
}

// With no root log node the log is off: every call succeeds at once.
TEST_F(TlogTxTest, WithTheLogOffEveryCallSucceedsAndDoesNothing) {
  Node* tx = new_tx();
  Tlog_CloseRootNode();
  ASSERT_EQ(Tlog_RootNode(), nullptr);
  // Tlog_Begin succeeds but no level is opened: depth stays 0.
  EXPECT_EQ(Tlog_Begin(tx, "x", 1), 0);
  EXPECT_EQ(Tlog_TxDepth(tx), 0u);
  EXPECT_EQ(Tlog_Commit(tx), 0);
  Tlog_FinalCommit(tx);
  EXPECT_EQ(Tlog_Rollback(tx, 1), 0);
  const uint8_t d = 1;
  Node_ADDR pos{1, 2, 3};
  EXPECT_EQ(Tlog_WriteRecord(tx, 13, Tlog_CHANNEL_LOG, nullptr, &d, 1, &pos), 0);
  // The record is reported as written, but pos is set to an invalid address and the chain stays
  // empty.
  EXPECT_FALSE(Node_AddrValid(&pos));
  EXPECT_TRUE(chain(tx, Tlog_CHANNEL_LOG).empty());
  Tlog_TAGREC tag;
  EXPECT_EQ(Tlog_InitRootTagRecord(&tag), 0);
  // A root tag record with the log off has no node, and adding and flushing through it still
  // succeed.
  EXPECT_EQ(tag.node, nullptr);
  EXPECT_EQ(Tlog_AddBufferToTagRecord(&tag, 13, nullptr, &d, 1), 0);
  EXPECT_EQ(Tlog_FlushTagRecord(&tag), 0);
  Tlog_CloseTagRecord(&tag);
  // The root node is found again by its fixed id Tlog_ROOTNODE.
  ASSERT_EQ(Tlog_SetupRootNode(), 0);  // found again, not made anew
  EXPECT_EQ(Node_GetId(Tlog_RootNode()), Tlog_ROOTNODE);
}

TEST_F(TlogTxTest, ResetMetaEmptiesBothChainsAndTheRunTimeLists) {
  Node* tx = new_tx();
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 1), 0);
  write(alloc(100, nullptr), 1, tx);
  ASSERT_EQ(Tlog_Commit(tx), 0);
  EXPECT_FALSE(chain(tx, Tlog_CHANNEL_DO_LOG).empty());
  // Resetting the meta data after a pre-commit empties both chains and drops the open level.
  ASSERT_EQ(Tlog_ResetMeta(tx), 0);
  EXPECT_TRUE(chain(tx, Tlog_CHANNEL_LOG).empty());
  EXPECT_TRUE(chain(tx, Tlog_CHANNEL_DO_LOG).empty());
  EXPECT_EQ(Tlog_TxDepth(tx), 0u);
}

TEST_F(TlogTxTest, ANodeResetEmptiesTheChainsThroughTheSubsystem) {
  Node* tx = new_tx();
  ASSERT_EQ(Tlog_Begin(tx, "x", 1), 0);
  write(alloc(100, nullptr), 1, tx);
  ASSERT_EQ(Node_Close(tx), 0);
  // The reset goes through the node layer, with the node closed, and still reaches the log's
  // chains.
  ASSERT_EQ(Node_Reset(tx), 0);
  ASSERT_EQ(Node_Open(tx), 0);
  EXPECT_TRUE(chain(tx, Tlog_CHANNEL_LOG).empty());
  EXPECT_TRUE(chain(tx, Tlog_CHANNEL_DO_LOG).empty());
}

TEST_F(TlogTxTest, RunTimeListsAreClearedWhenTheNodeIsOpenedAgain) {
  Node* tx = new_tx();
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 1), 0);
  ASSERT_EQ(Tlog_Begin(tx, nullptr, 2), 0);
  ASSERT_EQ(Node_Close(tx), 0);
  ASSERT_EQ(Node_Open(tx), 0);
  EXPECT_EQ(Tlog_TxDepth(tx), 0u);
  // Close and open drop the run-time stack only; the two begin records remain on LOG.
  EXPECT_EQ(chain(tx, Tlog_CHANNEL_LOG).size(), 2u);  // the chain itself is stored
}

}  // namespace
