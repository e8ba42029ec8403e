// Time-stamped writes: one sub-stream write per write (u64 little-endian
// stamp, then the bytes), stamps from the wall clock, the staging buffer
// reused or replaced, and the sub-stream's refusals passed on unkept.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/stream/timed/timed.h"
#include "runtime/qel.h"
#include "tests/kit/scripted.h"

namespace {

using kit::ScriptOutput;

// Puts the first byte lowest, so bytes 01 02 followed by six zeros give 0x0201, or 513. The
// uint8_t cast stops a negative char from sign-extending into the higher bytes. The record must
// hold at least 8 bytes.
uint64_t Stamp(const std::string& record) {
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t |= uint64_t(uint8_t(record[size_t(i)])) << (8 * i);
  return t;
}

// Records each write separately, unlike ScriptOutput's concatenation.
class Records : public ScriptOutput {
 public:
  std::vector<std::string> records;
  // The base call comes first, so a mode that throws leaves no record. The whole buffer is
  // recorded, even where accept would take less.
  uint64_t Write(const buffer::Buffer& b) override {
    uint64_t n = ScriptOutput::Write(b);
    records.emplace_back(reinterpret_cast<const char*>(b.Data()), size_t(b.Size()));
    return n;
  }
};

TEST(TimedOutput, EachWriteIsOneStampedRecord) {
  // Staging grows to stamp plus data and does not shrink: 8 + 10 gives 18, the 13 bytes for
  // "12345" still fit in 18, and 100 bytes need 108.
  struct Step {
    std::string data;
    uint64_t staging;  // staging size after the write
  } steps[] = {{"", 8}, {std::string(10, 'a'), 18}, {"12345", 18}, {std::string(100, 'z'), 108}, {"", 108}};
  Records sub;
  stream::timed::OutputStream out(sub);
  EXPECT_EQ(0u, out.StagingSize());
  uint64_t previous = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.data.size());
    const uint64_t before = QELTimeNow();
    EXPECT_EQ(s.data.size(), out.Write(buffer::Buffer(s.data.data(), s.data.size())));
    const uint64_t after = QELTimeNow();
    ASSERT_FALSE(sub.records.empty());
    const std::string& r = sub.records.back();
    // Fatal on mismatch, because substr and Stamp below rely on the 8 stamp bytes.
    ASSERT_EQ(8 + s.data.size(), r.size());
    EXPECT_EQ(s.data, r.substr(8));
    const uint64_t t = Stamp(r);
    EXPECT_LE(before, t);
    EXPECT_GE(after, t);
    // Equal stamps pass, since two writes can fall within one clock tick.
    EXPECT_LE(previous, t);
    previous = t;
    EXPECT_EQ(s.staging, out.StagingSize());
  }
  EXPECT_EQ(5u, sub.records.size());
}

TEST(TimedOutput, RefusalsPassThroughAndAreNotKept) {
  for (ScriptOutput::Mode mode : {ScriptOutput::WOULD_BLOCK, ScriptOutput::END}) {
    Records sub;
    stream::timed::OutputStream out(sub);
    sub.mode = mode;
    if (mode == ScriptOutput::WOULD_BLOCK)
      EXPECT_THROW(out.Write(buffer::Buffer("abc", 3)), stream::WouldBlockException);
    else
      EXPECT_THROW(out.Write(buffer::Buffer("abc", 3)), stream::EOSException);
    sub.mode = ScriptOutput::TAKE;
    out.Write(buffer::Buffer("d", 1));
    // A single record holding just "d" shows that the refused "abc" was neither queued nor
    // prepended.
    ASSERT_EQ(1u, sub.records.size());
    EXPECT_EQ("d", sub.records[0].substr(8));
  }
}

}  // namespace
