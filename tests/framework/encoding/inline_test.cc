// In-place stores and loads against literal bytes (both byte orders), and a
// message written after one room check.
#include <gtest/gtest.h>

#include <vector>

#include "framework/encoding/inline.h"

namespace {

TEST(Inline, FieldsInBothByteOrders) {
  uint8_t buf[32];
  encoding::Writer w(buf, sizeof buf);
  // This one check covers the whole chained write: 1+2+4+8+2+4+8 = 29 bytes, within the 31 asked
  // for and the 32 in buf.
  ASSERT_TRUE(w.Fits(31));
  w.U8(0xAB).LE16(0x1234).LE32(0x89ABCDEF).LE64(0x0102030405060708ull).BE16(0x1234).BE32(uint32_t(-32)).BE64(1);
  // The BE32 of uint32_t(-32) is 0xFFFFFFE0, so its bytes run FF FF FF E0, high byte first.
  const std::vector<uint8_t> expect = {0xAB, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89, 0x08, 0x07, 0x06,
                                       0x05, 0x04, 0x03, 0x02, 0x01, 0x12, 0x34, 0xFF, 0xFF, 0xFF,
                                       0xE0, 0,    0,    0,    0,    0,    0,    0,    1};
  ASSERT_EQ(expect.size(), w.Size());
  EXPECT_EQ(expect, std::vector<uint8_t>(buf, buf + w.Size()));

  encoding::Reader r(buf, w.Size());
  EXPECT_EQ(0xAB, r.U8());
  EXPECT_EQ(0x1234, r.LE16());
  EXPECT_EQ(0x89ABCDEFu, r.LE32());
  EXPECT_EQ(0x0102030405060708ull, r.LE64());
  EXPECT_EQ(0x1234, r.BE16());
  EXPECT_EQ(uint32_t(-32), r.BE32());
  // 21 of the 29 bytes have been read, so exactly the 8 of the last field remain.
  EXPECT_TRUE(r.Has(8));
  EXPECT_FALSE(r.Has(9));
  EXPECT_EQ(1u, r.BE64());
  EXPECT_EQ(0u, r.Remaining());
}

TEST(Inline, FitsGuardsTheWholeMessage) {
  uint8_t buf[6];
  encoding::Writer w(buf, sizeof buf);
  EXPECT_TRUE(w.Fits(6));
  EXPECT_FALSE(w.Fits(7));
  // Reserves the length prefix and keeps its address, since the length is known only after the
  // body: Size() is then 6, and 6 - 2 = 4 is stored.
  uint8_t* len = w.Skip(2);
  w.Bytes("abcd", 4);
  encoding::StoreLE16(len, uint16_t(w.Size() - 2));
  EXPECT_EQ(0u, w.Room());
  EXPECT_EQ(4, encoding::LoadLE16(buf));
}

TEST(InlineDeathTest, AStorePastTheRoomIsABrokenInvariant) {
  uint8_t buf[3];
  encoding::Writer w(buf, sizeof buf);
  EXPECT_DEATH(w.LE32(1), "n <= m_room");
}

}  // namespace
