// Message codec: encodings against golden bytes, alignment, growth out of the
// fixed area, sticky failure flags, and refusal of malformed input.
#include "server/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/charset.h"
#include "server/server_testing.h"
#include "support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fixture: a Buffer with 64-byte fixed send and receive areas. The last argument is 0 here; tests
// that pass 1 expect any growth beyond the area to fail. Filling the send area with 0xAA means a
// pad byte reads as zero only if the codec writes it.
class BufferTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kArea = 64;
  void SetUp() override {
    Buffer_Init(&buf_);
    memset(send_area_, 0xAA, sizeof send_area_);
    Buffer_SetSendArea(&buf_, send_area_, kArea, 0);
    Buffer_SetRecvArea(&buf_, recv_area_, kArea, 0);
  }
  void TearDown() override {
    Buffer_Free(&buf_);
    // Buffer_SetHeap takes no buffer, so its hook is shared. It is put back to nullptr after tests
    // that install one.
    Buffer_SetHeap(nullptr);
  }
  // The finished message's payload (after the length word).
  Bytes payload() {
    // Finish fills in the length word, and the 4 bytes it occupies are skipped below.
    Buffer_Finish(&buf_);
    const uint8_t* p = Buffer_SendData(&buf_);
    // SendSize counts the length word too: 9 payload bytes give 13.
    return Bytes(p + 4, p + Buffer_SendSize(&buf_));
  }
  // Resets decoding, failure flag included, then places the bytes in a receive area for the Get
  // functions. The copy is skipped when there are no bytes, because memcpy must not be passed the
  // null data() of an empty vector.
  void receive(const Bytes& bytes) {
    Buffer_RecvReset(&buf_);
    uint8_t* p = Buffer_RecvArea(&buf_, static_cast<uint32_t>(bytes.size()));
    ASSERT_NE(p, nullptr);
    if (!bytes.empty()) memcpy(p, bytes.data(), bytes.size());
  }
  Buffer buf_;
  uint8_t send_area_[kArea];
  uint8_t recv_area_[kArea];
};

// Multi-byte integers follow the wire order, and -2 as an i16 is ff fe. The length word, 1+2+4+2 =
// 9, is big-endian in both orders.
TEST_F(BufferTest, IntegersFollowTheWireOrderAndTheLengthWordIsAlwaysBigEndian) {
  for (uint32_t order : {kBigEndian, kLittleEndian}) {
    // The send side is reset between orders, since otherwise the second pass would append to the
    // first.
    Buffer_SendReset(&buf_);
    Buffer_SetWireOrder(&buf_, order);
    Buffer_Put_u8(&buf_, 0x01);
    Buffer_Put_u16(&buf_, 0x0203);
    Buffer_Put_u32(&buf_, 0x04050607);
    Buffer_Put_i16(&buf_, -2);
    Buffer_Finish(&buf_);
    const uint8_t* p = Buffer_SendData(&buf_);
    EXPECT_EQ(Bytes(p, p + 4), (Bytes{0, 0, 0, 9}));
    const Bytes be{1, 2, 3, 4, 5, 6, 7, 0xff, 0xfe};
    const Bytes le{1, 3, 2, 7, 6, 5, 4, 0xfe, 0xff};
    EXPECT_EQ(Bytes(p + 4, p + 13), order == kBigEndian ? be : le) << order;
  }
}

// A str is a 16-bit count that includes the NUL ("abc" gives 4), followed by the bytes and the
// NUL. The count follows the wire order.
TEST_F(BufferTest, StrGoldenBytesInBothOrders) {
  Buffer_SetWireOrder(&buf_, kBigEndian);
  Buffer_Put_str(&buf_, "abc");
  EXPECT_EQ(payload(), (Bytes{0x00, 0x04, 'a', 'b', 'c', 0x00}));
  Buffer_SendReset(&buf_);
  Buffer_SetWireOrder(&buf_, kLittleEndian);
  Buffer_Put_str(&buf_, "abc");
  EXPECT_EQ(payload(), (Bytes{0x04, 0x00, 'a', 'b', 'c', 0x00}));
}

// An obj is a 32-bit count followed by bytes the caller fills through the returned pointer. nzstr
// writes the first n characters with no count and no NUL: "hello" with 2 gives "he".
TEST_F(BufferTest, ObjAndNzstrEncodings) {
  Buffer_SetWireOrder(&buf_, kLittleEndian);
  uint8_t* p = Buffer_Put_obj(&buf_, 3);
  ASSERT_NE(p, nullptr);
  memcpy(p, "xyz", 3);
  Buffer_Put_nzstr(&buf_, "hello", 2);
  EXPECT_EQ(payload(), (Bytes{3, 0, 0, 0, 'x', 'y', 'z', 'h', 'e'}));
}

// position is the number of bytes already in the payload, align is the unit, and pad is the number
// of bytes expected to be added.
struct AlignCase {
  uint32_t position;
  uint32_t align;
  uint32_t pad;
};

class PutAlignTest : public BufferTest, public ::testing::WithParamInterface<AlignCase> {};

// Padding is never 0 bytes: an aligned position gets a whole unit. The pad
// bytes go out zeroed even where the area held other data before.
TEST_P(PutAlignTest, PadsOneToAlignZeroBytes) {
  const AlignCase c = GetParam();
  // Put_raw only reserves the bytes, so they keep the area's 0xAA. That is why the zero check
  // starts at position.
  Buffer_Put_raw(&buf_, c.position);
  Buffer_Put_align(&buf_, c.align);
  const Bytes out = payload();
  ASSERT_EQ(out.size(), c.position + c.pad);
  for (uint32_t i = c.position; i < out.size(); ++i) EXPECT_EQ(out[i], 0) << "pad byte " << i;
}

// At 8 to 4 the pad is 4 rather than 0, at 9 it is 3 (up to 12), at 0 it is 4, at 7 to 8 it is 1,
// and a unit of 1 always pads 1.
INSTANTIATE_TEST_SUITE_P(Cases, PutAlignTest,
                         ::testing::Values(AlignCase{8, 4, 4}, AlignCase{9, 4, 3},
                                           AlignCase{0, 4, 4}, AlignCase{7, 8, 1},
                                           AlignCase{5, 1, 1}),
                         [](const ::testing::TestParamInfo<AlignCase>& p) {
                           return "At" + std::to_string(p.param.position) + "To" +
                                  std::to_string(p.param.align);
                         });

// After 9 bytes, aligning to 4 moves to 12. At 12 the next align skips a whole unit, as the send
// side does, which would reach 16 in a 14-byte payload, so decoding fails.
TEST_F(BufferTest, GetAlignSkipsPaddingAndFailsPastTheEnd) {
  receive(Bytes(14, 0));
  const uint8_t* p;
  ASSERT_EQ(Buffer_Get_raw(&buf_, &p, 9), 0);
  Buffer_Get_align(&buf_, 4);
  EXPECT_EQ(buf_.recv_pos, 12u);
  EXPECT_EQ(Buffer_RecvFailed(&buf_), 0);
  Buffer_Get_align(&buf_, 4);  // 12 + 4 > 14
  EXPECT_EQ(Buffer_RecvFailed(&buf_), -1);
}

TEST_F(BufferTest, DecodesWhatWasEncoded) {
  Buffer_SetWireOrder(&buf_, kBigEndian);
  Buffer_Put_u16(&buf_, 0xBEEF);
  Buffer_Put_str(&buf_, "name");
  Buffer_Put_i32(&buf_, -7);
  memcpy(Buffer_Put_obj(&buf_, 2), "ok", 2);
  // payload() strips the length word, so the receive side gets only the encoded items, in order.
  receive(payload());
  uint16_t u16;
  const char* s;
  int32_t i32;
  const uint8_t* obj;
  uint32_t n;
  ASSERT_EQ(Buffer_Get_u16(&buf_, &u16), 0);
  ASSERT_EQ(Buffer_Get_str(&buf_, &s), 0);
  ASSERT_EQ(Buffer_Get_i32(&buf_, &i32), 0);
  ASSERT_EQ(Buffer_Get_obj(&buf_, &obj, &n), 0);
  EXPECT_EQ(u16, 0xBEEF);
  EXPECT_STREQ(s, "name");
  EXPECT_EQ(i32, -7);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(obj), n), "ok");
}

// Of three bytes, the first u16 reads 1,2. The second finds one byte at offset 2, so it fails,
// zeroes its output and logs that offset. The failure is sticky: the u8 after it fails although a
// byte remains, and nothing more is logged.
TEST_F(BufferTest, ShortU16FailsWithItsOffsetAndLaterGetsFailQuietly) {
  testsupport::LogCapture log("P0");
  receive({1, 2, 3});
  uint16_t v = 99;
  ASSERT_EQ(Buffer_Get_u16(&buf_, &v), 0);
  EXPECT_EQ(Buffer_Get_u16(&buf_, &v), -1);
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(log.contains("Unable to decode message. Expected 16bit Integer at offset 2"));
  uint8_t b = 7;
  EXPECT_EQ(Buffer_Get_u8(&buf_, &b), -1);  // the byte is there, but decoding has failed
  EXPECT_EQ(b, 0);
  EXPECT_EQ(log.text().find("8bit Integer"), std::string::npos);
}

// Malformed counted items from the wire: each must fail the decoding
// (never assert, never read past the payload).
struct BadInput {
  const char* name;
  Bytes bytes;
  // kind chooses the Get call that decodes the bytes; Raw0 is Get_raw asked for 0 bytes.
  enum Kind { Str, Obj, Raw0 } kind;
};

class BadInputTest : public BufferTest, public ::testing::WithParamInterface<BadInput> {};

// Every case must return -1, set the receive failure, and leave cleared outputs: an empty string
// for str, and nullptr with count 0 for obj.
TEST_P(BadInputTest, IsADecodingFailure) {
  const BadInput& c = GetParam();
  receive(c.bytes);
  // Little-endian, so the counts in the rows read low byte first: {5,0,...} is 5.
  Buffer_SetWireOrder(&buf_, kLittleEndian);
  int rc = 0;
  switch (c.kind) {
    case BadInput::Str: {
      const char* s = nullptr;
      rc = Buffer_Get_str(&buf_, &s);
      EXPECT_STREQ(s, "");
      break;
    }
    case BadInput::Obj: {
      // p is set to a non-null dummy and n to 1, so the expectations below show that the call
      // reset them.
      const uint8_t* p = reinterpret_cast<const uint8_t*>(1);
      uint32_t n = 1;
      rc = Buffer_Get_obj(&buf_, &p, &n);
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(n, 0u);
      break;
    }
    case BadInput::Raw0: {
      const uint8_t* p;
      rc = Buffer_Get_raw(&buf_, &p, 0);
      break;
    }
  }
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(Buffer_RecvFailed(&buf_), -1);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputTest,
    ::testing::Values(
        BadInput{"StrCountZero", {0, 0, 'a'}, BadInput::Str},
        BadInput{"StrShort", {5, 0, 'a', 'b', 0}, BadInput::Str},
        BadInput{"StrNotTerminated", {3, 0, 'a', 'b', 'c'}, BadInput::Str},
        BadInput{"StrNoCount", {4}, BadInput::Str},
        // A count near 2^32 must not wrap position + count into range.
        BadInput{"ObjCountWraps", {0xfc, 0xff, 0xff, 0xff, 1, 2, 3, 4}, BadInput::Obj},
        BadInput{"ObjCountMax", {0xff, 0xff, 0xff, 0xff, 1}, BadInput::Obj},
        BadInput{"ObjShort", {5, 0, 0, 0, 1, 2}, BadInput::Obj},
        BadInput{"RawSizeZero", {1, 2, 3}, BadInput::Raw0}),
    [](const ::testing::TestParamInfo<BadInput>& p) { return std::string(p.param.name); });
// clang-format on

TEST_F(BufferTest, RawGetAfterAFailureFailsInsteadOfAsserting) {
  // One byte cannot hold a u32. After that failure the raw get refuses even the byte that is
  // there, and sets p to nullptr.
  receive({1});
  uint32_t v;
  EXPECT_EQ(Buffer_Get_u32(&buf_, &v), -1);
  const uint8_t* p;
  EXPECT_EQ(Buffer_Get_raw(&buf_, &p, 1), -1);
  EXPECT_EQ(p, nullptr);
}

// An obj count of 0 with nothing after it is a valid empty object, unlike a str count of 0, which
// is refused.
TEST_F(BufferTest, ObjCountZeroSucceedsEmpty) {
  receive({0, 0, 0, 0});
  const uint8_t* p;
  uint32_t n = 5;
  EXPECT_EQ(Buffer_Get_obj(&buf_, &p, &n), 0);
  EXPECT_EQ(n, 0u);
}

// 70000 characters overflow the 16-bit count, so the string is cut to 65534 characters plus the
// NUL, a count of 65535. The decoder accepts the cut string back.
TEST_F(BufferTest, LongTextIsCutSoItsCountFits16Bits) {
  const std::string text(70000, 'x');
  Buffer_SetWireOrder(&buf_, kLittleEndian);
  Buffer_Put_str(&buf_, text.c_str());
  const Bytes out = payload();
  ASSERT_EQ(out.size(), 2u + 65535u);
  // The count is read low byte first, matching the little-endian order.
  EXPECT_EQ(out[0] | out[1] << 8, 65535);
  EXPECT_EQ(out.back(), 0);
  receive(out);
  const char* s;
  ASSERT_EQ(Buffer_Get_str(&buf_, &s), 0);
  EXPECT_EQ(strlen(s), 65534u);
}

// The 61st byte no longer fits with the length word, so the payload moves to a heap block with the
// earlier bytes kept. SendReset then returns to the fixed area.
TEST_F(BufferTest, OutgrowingTheAreaMovesThePayloadToTheHeapAndResetReturnsToTheArea) {
  for (uint8_t i = 0; i < 60; ++i) Buffer_Put_u8(&buf_, i);  // 60 + 4 fits 64
  EXPECT_EQ(buf_.send_buf, send_area_);
  Buffer_Put_u8(&buf_, 60);
  EXPECT_NE(buf_.send_buf, send_area_);
  const Bytes out = payload();
  ASSERT_EQ(out.size(), 61u);
  for (uint8_t i = 0; i < 61; ++i) EXPECT_EQ(out[i], i);
  Buffer_SendReset(&buf_);
  Buffer_Put_u8(&buf_, 1);
  EXPECT_EQ(buf_.send_buf, send_area_);
}

// With growth forbidden, a 100-byte raw put fails and logs. Later puts also return nullptr, yet
// the size keeps counting: 4 + 100 + 1 = 105. A reset clears the failure, and the fixed area can
// be used again.
TEST_F(BufferTest, AfterAFailedPutRawKeepsCountingAndReturnsNone) {
  testsupport::LogCapture log("P0");
  Buffer_SetSendArea(&buf_, send_area_, kArea, 1);  // no growth
  EXPECT_EQ(Buffer_Put_raw(&buf_, 100), nullptr);
  EXPECT_TRUE(log.contains("Buffer allocation failed at size 0"));
  EXPECT_EQ(Buffer_Put_raw(&buf_, 1), nullptr);
  EXPECT_EQ(Buffer_SendSize(&buf_), 105u);
  EXPECT_EQ(Buffer_SendFailed(&buf_), -1);
  Buffer_SendReset(&buf_);
  EXPECT_EQ(Buffer_SendFailed(&buf_), 0);
  EXPECT_NE(Buffer_Put_raw(&buf_, 4), nullptr);
}

// used is the number of bytes put before the reserve; n is the reserve size.
struct ReserveCase {
  const char* name;
  uint32_t used;
  uint32_t n;
};

// Records the size of the last heap request. refusing_malloc never returns a block.
size_t g_requested = 0;
void* refusing_malloc(size_t n) {
  g_requested = n;
  return nullptr;
}
void* refusing_realloc(void*, size_t n) { return refusing_malloc(n); }

class HugeReserveTest : public BufferTest, public ::testing::WithParamInterface<ReserveCase> {};

// Sizes whose word arithmetic would wrap in 32 bits must never ask the heap
// for less than the message needs: with no cap the request is whole (and is
// refused here by the heap), with the default cap no request is made at all.
TEST_P(HugeReserveTest, NeverYieldsASmallArea) {
  // For each limit, the reserve must fail and mark the message. Under kBufferMaxSendLimit, the
  // heap must be asked for at least used + n + 4 counted in 64 bits. Under the default limit, the
  // reserve is refused before the heap is asked at all.
  const ReserveCase c = GetParam();
  const BufferHeap heap{refusing_malloc, refusing_realloc};
  for (uint32_t limit : {kBufferMaxSendLimit, kBufferDefaultSendLimit}) {
    Buffer_SendReset(&buf_);
    Buffer_SetSendLimit(&buf_, limit);
    // The used bytes are put before the refusing heap is installed, so they land through the
    // normal path.
    Buffer_Put_raw(&buf_, c.used);
    Buffer_SetHeap(&heap);
    g_requested = 0;
    EXPECT_EQ(Buffer_Reserve(&buf_, c.n), nullptr) << limit;
    Buffer_SetHeap(nullptr);
    EXPECT_EQ(Buffer_SendFailed(&buf_), -1);
    if (limit == kBufferDefaultSendLimit)
      EXPECT_EQ(g_requested, 0u);
    else
      EXPECT_GE(g_requested, uint64_t{c.used} + c.n + 4);
  }
}

// The cases are the maximum limit itself, a size just under 2^32 where rounding to words could
// wrap, and a used + n sum that lands exactly on the limit.
INSTANTIATE_TEST_SUITE_P(Cases, HugeReserveTest,
                         ::testing::Values(ReserveCase{"Largest", 0, kBufferMaxSendLimit},
                                           ReserveCase{"WordsWrap", 0, UINT32_MAX - 1000},
                                           ReserveCase{"SumWraps", 16, kBufferMaxSendLimit - 16}),
                         [](const ::testing::TestParamInfo<ReserveCase>& p) {
                           return std::string(p.param.name);
                         });

// A count of UINT32_MAX cannot fit alongside anything else, so Put_obj returns nullptr and fails
// the message.
TEST_F(BufferTest, ObjCountThatCannotFitFailsTheMessage) {
  EXPECT_EQ(Buffer_Put_obj(&buf_, UINT32_MAX), nullptr);
  EXPECT_EQ(Buffer_SendFailed(&buf_), -1);
}

// With a limit of 100, a 100-byte payload is accepted and one more byte is refused. The limit
// therefore counts the payload without its 4-byte length word.
TEST_F(BufferTest, ReplyCapRefusesLargerPayloads) {
  Buffer_SetSendLimit(&buf_, 100);
  EXPECT_NE(Buffer_Put_raw(&buf_, 100), nullptr);
  EXPECT_EQ(Buffer_Put_raw(&buf_, 1), nullptr);
  EXPECT_EQ(Buffer_SendFailed(&buf_), -1);
}

// Makes every attempt to grow an existing block fail.
void* failing_realloc(void*, size_t) { return nullptr; }

// A failed growth must give the old block back and forget it: no leak (ASan)
// and no later use of freed memory.
TEST_F(BufferTest, FailedReallocFreesAndForgetsTheOldBlock) {
  // 100 bytes exceed the 64-byte area, so the payload is already in a heap block.
  Buffer_Put_raw(&buf_, 100);  // now in a heap block
  ASSERT_NE(buf_.send_buf, send_area_);
  // malloc still works and only realloc fails, so the failure comes from growing the existing
  // block.
  const BufferHeap heap{malloc, failing_realloc};
  Buffer_SetHeap(&heap);
  EXPECT_EQ(Buffer_Put_raw(&buf_, 5000), nullptr);
  EXPECT_EQ(buf_.send_buf, nullptr);
  EXPECT_EQ(buf_.send_capacity, 0u);
  Buffer_SetHeap(nullptr);
  // After the failure and a reset, the fixed area is used again and encodes normally.
  Buffer_SendReset(&buf_);
  Buffer_Put_u8(&buf_, 1);
  EXPECT_EQ(payload(), Bytes{1});
}

// A 65-byte receive, one over the area, gets a heap block, and the reset frees it so 64 bytes fit
// the area again. With growth forbidden, 65 bytes get nullptr.
TEST_F(BufferTest, LargePayloadIsReceivedIntoAHeapBlockThatTheNextResetFrees) {
  uint8_t* p = Buffer_RecvArea(&buf_, 65);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p, recv_area_);
  Buffer_RecvReset(&buf_);
  EXPECT_EQ(Buffer_RecvArea(&buf_, 64), recv_area_);
  Buffer_RecvReset(&buf_);
  Buffer_SetRecvArea(&buf_, recv_area_, kArea, 1);
  EXPECT_EQ(Buffer_RecvArea(&buf_, 65), nullptr);
}

TEST_F(BufferTest, CharsetMappingRunsOnlyWhenTheIdsDiffer) {
  // Without SetCharsets, bytes above 0x7f pass through unchanged.
  Buffer_Put_str(&buf_, "\xa1");
  EXPECT_EQ(payload(), (Bytes{2, 0, 0xa1, 0}));
  // NATIVE8 0xa1 is ISO 8859-1 0xc0, and back on the way in.
  Buffer_SendReset(&buf_);
  // The first id is the local charset and the second is the wire charset, as the send and receive
  // results below show.
  Buffer_SetCharsets(&buf_, CHARSET_NATIVE8, CHARSET_ISO88591);
  Buffer_Put_str(&buf_, "\xa1");
  EXPECT_EQ(payload(), (Bytes{2, 0, 0xc0, 0}));
  receive({2, 0, 0xc0, 0});
  const char* s;
  ASSERT_EQ(Buffer_Get_str(&buf_, &s), 0);
  EXPECT_STREQ(s, "\xa1");
}

// With 2 as the second charset id the mapping fails. The put fails the message and logs, and the
// get of a plain "ab" fails too.
TEST_F(BufferTest, FailedMappingFailsTheMessage) {
  testsupport::LogCapture log("P1");
  Buffer_SetCharsets(&buf_, CHARSET_NATIVE8, 2);
  Buffer_Put_str(&buf_, "ab");
  EXPECT_EQ(Buffer_SendFailed(&buf_), -1);
  EXPECT_TRUE(log.contains("Buffer_Put_str() - zn__charset_map() failed"));
  receive({3, 0, 'a', 'b', 0});
  const char* s;
  EXPECT_EQ(Buffer_Get_str(&buf_, &s), -1);
  EXPECT_EQ(Buffer_RecvFailed(&buf_), -1);
}

}  // namespace
