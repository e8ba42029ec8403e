// Buffers: the owning block copies and moves without sharing; the cursor of
// an indexed buffer never passes the fill level.
#include <cstring>

#include <gtest/gtest.h>

#include "framework/buffer/buffer.h"

namespace {

TEST(HeapBuffer, CopiesBytesAndMovesOwnership) {
  const char text[] = "hello";
  buffer::HeapBuffer a(buffer::Buffer(text, 5));
  ASSERT_EQ(5u, a.Size());
  EXPECT_NE(static_cast<const void*>(text), a.Data());
  EXPECT_EQ(0, memcmp(text, a.Data(), 5));

  uint8_t* block = a.Data();
  buffer::HeapBuffer b(std::move(a));
  EXPECT_EQ(block, b.Data());
  EXPECT_EQ(nullptr, a.Data());
  EXPECT_EQ(0u, a.Size());

  buffer::HeapBuffer c(3);
  c = std::move(b);  // frees c's own block (ASan reports a leak otherwise)
  EXPECT_EQ(block, c.Data());
  EXPECT_EQ(5u, c.Size());
  c = std::move(c);
  EXPECT_EQ(block, c.Data());
}

TEST(HeapBuffer, EmptyCopy) {
  buffer::HeapBuffer empty(buffer::Buffer(nullptr, 0));
  EXPECT_EQ(0u, empty.Size());
}

TEST(IndexedBuffer, IndexUpToFilledSize) {
  uint8_t mem[8];
  struct Case {
    uint64_t index;
    bool ok;
  } cases[] = {{0, true}, {3, true}, {5, true}, {6, false}, {8, false}, {~uint64_t(0), false}};
  for (const Case& c : cases) {
    buffer::IndexedBuffer b(mem, 5, 8);
    if (c.ok) {
      b.SetIndex(c.index);
      EXPECT_EQ(c.index, b.GetIndex());
    } else {
      try {
        b.SetIndex(c.index);
        ADD_FAILURE() << "index " << c.index << " accepted";
      } catch (const buffer::IndexOutOfBoundsException& e) {
        EXPECT_EQ(-4, e.GetCode());
        EXPECT_EQ(0u, b.GetIndex());
      }
    }
  }
}

}  // namespace
