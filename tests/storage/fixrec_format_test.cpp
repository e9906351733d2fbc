// Formats of fixed-record files against golden bytes: the 68-byte meta
// data, the 32-byte meta image and the head of a record change; meta data
// that are no record file's are refused.
#include <gtest/gtest.h>

#include <vector>

#include "storage/fixrec.h"

namespace {

// Each field gets a distinct value so the golden bytes show where it lands. The goldens store
// multi-byte values little-endian.
FixRec_META sample() {
  FixRec_META m;
  m.slot_size = 101;
  m.cluster_size = 2;
  // 16384 / 101 = 162, with 22 bytes left over.
  m.cluster_records = 2 * 8192 / 101;  // 162
  m.sequence = 0x01020304;
  m.free_list = Node_IHEAD{0x11, 0x22, 3, 0x44};
  m.free_pos = Node_IPOS{0x55, 7};
  m.first_recno = 1;
  m.last_recno = 0x100;
  m.max_recno = 0x144;
  m.num_records = 9;
  m.counter = 0xA0B0C0D0;
  return m;
}

// The 68 bytes are 8 of header, 12 of geometry, 4 of sequence, 16 of free-list head, 8 of
// free-list position, 12 of first/last/max and 8 of num_records/counter.
TEST(FixRecFormat, MetaDataFieldByField) {
  uint8_t out[FixRec_META_SIZE];
  FixRec_EncodeMeta(sample(), out);
  // clang-format off
  const std::vector<uint8_t> golden = {
      0x52, 0x46, 0, 0, 7, 0, 0, 0,                   // header: "FR", type 7
      101, 0, 0, 0, 2, 0, 0, 0, 162, 0, 0, 0,         // slot, cluster size, records
      4, 3, 2, 1,                                     // sequence
      0x11, 0, 0, 0, 0x22, 0, 0, 0, 3, 0, 0, 0, 0x44, 0, 0, 0,  // free list head
      0x55, 0, 0, 0, 7, 0, 0, 0,                      // free-list position
      1, 0, 0, 0, 0, 1, 0, 0, 0x44, 1, 0, 0,          // first, last, max
      9, 0, 0, 0, 0xD0, 0xC0, 0xB0, 0xA0};            // num_records, counter
  // clang-format on
  ASSERT_EQ(golden.size(), FixRec_META_SIZE);
  EXPECT_EQ(std::vector<uint8_t>(out, out + FixRec_META_SIZE), golden);
  FixRec_META back;
  // The decoded copy is checked on fields from the end and the middle of the layout.
  ASSERT_EQ(FixRec_DecodeMeta(out, FixRec_META_SIZE, &back), 0);
  EXPECT_EQ(back.counter, 0xA0B0C0D0u);
  EXPECT_EQ(back.free_pos.index, 7);
  EXPECT_EQ(back.free_list.timestamp, 0x44u);
  EXPECT_EQ(back.max_recno, 0x144u);
}

// The 32-byte image holds sequence, free-list position, first, last, max, num_records and counter;
// it has no header, geometry or free-list head.
TEST(FixRecFormat, MetaImageAndRecordHead) {
  uint8_t img[FixRec_META_IMAGE_SIZE];
  FixRec_EncodeMetaImage(sample(), img);
  // clang-format off
  const std::vector<uint8_t> golden_img = {4, 3, 2, 1, 0x55, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0,
                                           0, 1, 0, 0, 0x44, 1, 0, 0, 9, 0, 0, 0,
                                           0xD0, 0xC0, 0xB0, 0xA0};
  // clang-format on
  EXPECT_EQ(std::vector<uint8_t>(img, img + sizeof img), golden_img);
  FixRec_META m;
  FixRec_DecodeMetaImage(img, &m);
  EXPECT_EQ(m.sequence, 0x01020304u);
  EXPECT_EQ(m.num_records, 9u);

  // The 17-byte head holds prev cluster (4), offset (2) and the third prev field (2), then recno
  // (4), start_page (4) and opcode at byte 16.
  FixRec_RECORD r;
  r.prev = Node_ADDR{0x01000010, 0x20, 0x30};
  r.recno = 0x1234;
  r.start_page = 0x01000200;
  r.opcode = FixRec_OP_PUT;
  uint8_t head[FixRec_RECORD_HEAD];
  FixRec_EncodeRecordHead(r, head);
  // clang-format off
  const std::vector<uint8_t> golden_head = {0x10, 0, 0, 1, 0x20, 0, 0x30, 0, 0x34, 0x12, 0, 0,
                                            0, 2, 0, 1, 3};
  // clang-format on
  EXPECT_EQ(std::vector<uint8_t>(head, head + sizeof head), golden_head);
  FixRec_RECORD back;
  ASSERT_EQ(FixRec_DecodeRecordHead(head, sizeof head, &back), 0);
  EXPECT_EQ(back.recno, 0x1234u);
  EXPECT_EQ(back.prev.offset, 0x20);
}

// One case: byte at set to value, and size bytes offered to the decoder.
struct BadMeta {
  const char* name;
  size_t at;  // byte changed
  uint8_t value;
  uint32_t size;  // bytes offered
};

class FixRecBadMeta : public ::testing::TestWithParam<BadMeta> {};

TEST_P(FixRecBadMeta, IsRefused) {
  uint8_t out[FixRec_META_SIZE];
  FixRec_EncodeMeta(sample(), out);
  out[GetParam().at] = GetParam().value;
  FixRec_META m;
  EXPECT_EQ(FixRec_DecodeMeta(out, GetParam().size, &m), -1);
}

// Short offers 67 bytes with the header byte left as it was. ClusterRecordsOff sets 163 where slot
// and cluster size give 162.
INSTANTIATE_TEST_SUITE_P(FixRec, FixRecBadMeta,
                         ::testing::Values(BadMeta{"Short", 0, 0x52, FixRec_META_SIZE - 1},
                                           BadMeta{"NotFR", 0, 0x4C, FixRec_META_SIZE},
                                           BadMeta{"WrongPageType", 4, 6, FixRec_META_SIZE},
                                           BadMeta{"ClusterSizeNine", 12, 9, FixRec_META_SIZE},
                                           BadMeta{"ClusterRecordsOff", 16, 163, FixRec_META_SIZE},
                                           BadMeta{"SlotOfOneByte", 8, 1, FixRec_META_SIZE}),
                         [](const auto& p) { return std::string(p.param.name); });

// The head is all zero apart from byte 16. Opcodes 0, 6 and 255 are refused.
TEST(FixRecFormat, RecordHeadsOfUnknownOpcodesAreRefused) {
  uint8_t head[FixRec_RECORD_HEAD] = {};
  FixRec_RECORD r;
  for (uint8_t op : {0, 6, 255}) {
    head[16] = op;
    EXPECT_EQ(FixRec_DecodeRecordHead(head, sizeof head, &r), -1) << int(op);
  }
  head[16] = FixRec_OP_DELETE;
  // A known opcode is still refused with one byte too few, and accepted at the full 17.
  EXPECT_EQ(FixRec_DecodeRecordHead(head, sizeof head - 1, &r), -1);
  EXPECT_EQ(FixRec_DecodeRecordHead(head, sizeof head, &r), 0);
}

}  // namespace
