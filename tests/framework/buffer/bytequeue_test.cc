// The bounded byte queue: moving the remainder only when room is needed,
// growing up to the owner's maximum, and refusing past it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "framework/buffer/bytequeue.h"

namespace {

// Takes pointer and length together, because the unread bytes carry no terminator and start
// wherever Data() points after a Consume().
std::string Text(const buffer::ByteQueue& q) { return std::string(reinterpret_cast<const char*>(q.Data()), q.Size()); }

TEST(ByteQueue, AppendConsumeAndMoveOnlyWhenRoomIsNeeded) {
  buffer::ByteQueue q(8, 64);
  ASSERT_TRUE(q.Append("abcdef", 6));
  const uint8_t* block = q.Data();
  q.Consume(4);
  EXPECT_EQ("ef", Text(q));
  EXPECT_EQ(block + 4, q.Data()) << "consuming moves nothing";
  ASSERT_TRUE(q.Append("gh", 2));
  EXPECT_EQ(block + 4, q.Data()) << "room behind: nothing moves";
  // By now four consumed and four unread bytes fill the 8-byte block to its end, so two more fit
  // only after "efgh" moves over the consumed ones.
  ASSERT_TRUE(q.Append("ij", 2));
  EXPECT_EQ(block, q.Data()) << "moved to the front, not grown";
  EXPECT_EQ(8u, q.Capacity());
  EXPECT_EQ("efghij", Text(q));
  q.Consume(6);
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(8u, q.Room()) << "an empty queue starts at the front again";
}

TEST(ByteQueue, GrowsByDoublingUpToTheMaximumAndRefusesPastIt) {
  // Here capacity is the value after Reserve(more). A fill of 8 plus 56 is exactly 64 and fits; 57
  // does not, and the block stays at 8. With a maximum of 40, a fill of 20 doubles 8 to 32, and 20
  // more stops at 40 instead of 64.
  struct Case {
    uint64_t initial, max, fill, more;
    bool fits;
    uint64_t capacity;
  } cases[] = {
      {8, 64, 8, 1, true, 16},   {8, 64, 8, 56, true, 64},   {8, 64, 8, 57, false, 8},
      {8, 40, 20, 20, true, 40}, {8, 40, 20, 21, false, 32}, {1, 1 << 20, 0, UINT64_MAX, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.initial << "/" << c.max << " fill " << c.fill << " more " << c.more);
    buffer::ByteQueue q(c.initial, c.max);
    std::string fill(c.fill, 'x');
    ASSERT_TRUE(q.Append(fill.data(), fill.size()));
    EXPECT_EQ(c.fits, q.Reserve(c.more));
    EXPECT_EQ(c.capacity, q.Capacity());
    EXPECT_EQ(fill, Text(q)) << "a refusal changes nothing";
  }
}

TEST(ByteQueue, ReadsThroughTheWritableView) {
  buffer::ByteQueue q(4, 16);
  ASSERT_TRUE(q.Reserve(10));
  buffer::VarBuffer v = q.WritableView();
  ASSERT_GE(v.Room(), 10u);
  memcpy(v.End(), "0123456789", 10);
  v.AddFilled(10);
  // AddFilled() counted the ten bytes in the local view v; handing that view back is what makes
  // them unread bytes of the queue.
  q.Commit(v);
  EXPECT_EQ("0123456789", Text(q));
}

TEST(ByteQueue, FillViewMovesTheRemainderOnlyWhenNoRoomIsLeftBehindIt) {
  buffer::ByteQueue q(8, 64);
  ASSERT_TRUE(q.Append("abcdef", 6));
  const uint8_t* block = q.Data();
  q.Consume(4);
  buffer::VarBuffer v = q.FillView();
  EXPECT_EQ(2u, v.Room()) << "room behind the unread bytes: nothing moves";
  EXPECT_EQ(block + 4, q.Data());
  ASSERT_TRUE(q.Append("gh", 2));
  // The unread "efgh" now ends at the end of the block, so the four consumed bytes in front become
  // room only by moving it.
  v = q.FillView();
  EXPECT_EQ(4u, v.Room()) << "all the free room, in one piece";
  EXPECT_EQ(block, q.Data());
  EXPECT_EQ("efgh", Text(q));
  ASSERT_TRUE(q.Append("ijkl", 4));
  EXPECT_EQ(0u, q.FillView().Room()) << "a full block has no room";
  EXPECT_EQ(8u, q.Capacity());
}

TEST(ByteQueue, GrowToTakesExactlyThatCapacityAndRaisesTheMaximum) {
  buffer::ByteQueue q(8, 16);
  ASSERT_TRUE(q.Append("abcdef", 6));
  q.Consume(2);
  // Doubling would give 16, which the maximum still allows, so 13 tells an exact growth from a
  // doubled one.
  q.GrowTo(13);
  EXPECT_EQ(13u, q.Capacity()) << "not doubled";
  EXPECT_EQ("cdef", Text(q));
  q.GrowTo(10);
  EXPECT_EQ(13u, q.Capacity()) << "never shrinks";
  q.GrowTo(40);
  EXPECT_EQ(40u, q.Capacity());
  EXPECT_EQ(40u, q.MaxCapacity());
  EXPECT_EQ("cdef", Text(q));
}

}  // namespace
