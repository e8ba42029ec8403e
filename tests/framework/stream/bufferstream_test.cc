// Memory streams: every read and write of a sequence against the expected
// count or end of stream.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/stream/bufferstream.h"

namespace {

// Stands for a call that must throw EOSException. The expected counts are signed so that -1 cannot
// be a byte count, and both loops test for it before casting to unsigned.
constexpr int64_t kEOS = -1;

TEST(BufferInputStream, ReadSequences) {
  struct Case {
    const char* name;
    uint64_t sourceSize;
    uint64_t room;                  // free room offered to each read
    std::vector<int64_t> expected;  // bytes per read, kEOS for end of stream
  } cases[] = {
      {"10 bytes in fours", 10, 4, {4, 4, 2, kEOS, kEOS}},
      {"exact fit", 4, 4, {4, kEOS}},
      {"no room", 10, 0, {kEOS}},
      {"empty source", 0, 4, {kEOS}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> src(c.sourceSize);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i + 1);
    stream::BufferInputStream in(buffer::Buffer(src.data(), src.size()));
    uint64_t consumed = 0;
    for (int64_t want : c.expected) {
      uint8_t mem[16] = {0xAA, 0xAA};
      // Each read gets a fresh buffer already filled to 2, so only the stream remembers the
      // position. With room 4 the capacity is 6 and a full read lifts the fill level from 2 to 6.
      buffer::VarBuffer b(mem, 2, 2 + c.room);  // appends after what is there
      if (want == kEOS) {
        EXPECT_THROW(in.Read(b), stream::EOSException);
        // A throwing read must leave the fill level alone. The "no room" case throws with all 10
        // source bytes unread, so the exception does not prove that the source is used up.
        EXPECT_EQ(2u, b.Filled());
        continue;
      }
      in.Read(b);
      ASSERT_EQ(2 + uint64_t(want), b.Filled());
      EXPECT_EQ(0xAA, mem[1]);
      EXPECT_EQ(0, memcmp(mem + 2, src.data() + consumed, size_t(want)));
      consumed += uint64_t(want);
      EXPECT_EQ(consumed, in.GetIndex());
    }
  }
}

TEST(BufferOutputStream, WriteSequences) {
  struct Case {
    const char* name;
    uint64_t capacity;
    uint64_t prefilled;  // over a VarBuffer when not 0
    std::vector<uint64_t> writes;
    std::vector<int64_t> expected;
  } cases[] = {
      {"6 bytes into 4, then full", 4, 0, {6, 1}, {4, kEOS}},
      {"0 bytes into room", 4, 0, {0, 4, 0}, {0, 4, kEOS}},
      {"exact fill", 4, 0, {2, 2, 1}, {2, 2, kEOS}},
      {"resumes after a VarBuffer's fill level", 6, 4, {5, 1}, {2, kEOS}},
      {"zero capacity", 0, 0, {0}, {kEOS}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> mem(c.capacity + 1, 0xEE);  // one guard byte
    buffer::VarBuffer vb(mem.data(), c.prefilled, c.capacity);
    stream::BufferOutputStream out = c.prefilled ? stream::BufferOutputStream(vb)
                                                 : stream::BufferOutputStream(buffer::Buffer(mem.data(), c.capacity));
    // Filled() counts the prefilled bytes too: with 4 of 6 filled, a write of 5 takes 2 and the
    // level ends at 6.
    std::string expectBytes(mem.begin(), mem.begin() + c.prefilled);
    char next = 'a';
    for (size_t i = 0; i < c.writes.size(); ++i) {
      std::string data(c.writes[i], 0);
      // Letters run on over refused bytes: of "abcdef" only "abcd" fits, and the next write offers
      // "g", so a late or repeated copy would show.
      for (char& ch : data) ch = next++;
      buffer::Buffer b(data.data(), data.size());
      if (c.expected[i] == kEOS) {
        EXPECT_THROW(out.Write(b), stream::EOSException);
        continue;
      }
      EXPECT_EQ(uint64_t(c.expected[i]), out.Write(b));
      expectBytes += data.substr(0, size_t(c.expected[i]));
    }
    EXPECT_EQ(expectBytes.size(), out.Filled());
    EXPECT_EQ(expectBytes, std::string(mem.begin(), mem.begin() + out.Filled()));
    EXPECT_EQ(0xEE, mem[c.capacity]);
    EXPECT_EQ(c.prefilled, vb.Filled());  // the VarBuffer itself is not updated
  }
}

}  // namespace
