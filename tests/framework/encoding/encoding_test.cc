// Little- and big-endian encoding and decoding: every width and sign against
// Python's struct module, and the all-or-nothing rules at the ends of memory.
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/encoding/encoding.h"

namespace {

// One line of the script's output. The value stays text until the type is known, because no 64-bit
// integer type holds both the lowest signed and the highest unsigned value.
struct Vector {
  int width;
  bool isSigned;
  std::string value;  // decimal
  std::vector<uint8_t> bytes;
};

// The order character is pasted into a shell command, so it brings its own quotes; without them
// the shell would take < or > for a redirection.
std::vector<Vector> PythonVectors(const char* order = "'<'") {
  std::string cmd = std::string("python3 ") + LE_VECTORS_PY + " 7 " + order;
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<Vector> out;
  // An empty list does not pass unnoticed: CheckAll() demands more than 300 vectors.
  if (!p) return out;
  char line[256];
  while (fgets(line, sizeof line, p)) {
    std::istringstream is(line);
    Vector v;
    int s;
    std::string hex;
    is >> v.width >> s >> v.value >> hex;
    v.isSigned = s != 0;
    // Two hex digits make one byte, so "fe01" gives 0xFE and 0x01. Adding 1 to i, instead of
    // subtracting it from the size, keeps the test right for an empty string too.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      v.bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    out.push_back(v);
  }
  // The exit status shows a script that failed after it had already printed some good lines.
  EXPECT_EQ(0, pclose(p));
  return out;
}

// Encodes the value and compares the bytes with Python's, then decodes Python's bytes and not its
// own output. A mistake made the same way in both directions therefore cannot cancel itself out.
template <class T, class Enc, class Dec>
void Check(const Vector& v) {
  T value = v.isSigned ? T(std::stoll(v.value)) : T(std::stoull(v.value));
  uint8_t mem[9] = {};
  Enc enc(buffer::Buffer(mem, sizeof mem));
  EXPECT_EQ(uint64_t(v.width), enc.Write(value));
  ASSERT_EQ(uint64_t(v.width), enc.Filled());
  EXPECT_EQ(0, memcmp(mem, v.bytes.data(), v.bytes.size())) << v.value;

  Dec dec(buffer::Buffer(v.bytes.data(), v.bytes.size()));
  T back = 0;
  dec.Read(back);
  EXPECT_EQ(value, back) << v.value;
  EXPECT_EQ(0u, dec.Remaining());
}

template <class Enc, class Dec>
void CheckAll(const std::vector<Vector>& vectors) {
  ASSERT_GT(vectors.size(), 300u);
  for (const Vector& v : vectors) {
    ASSERT_EQ(size_t(v.width), v.bytes.size());
    // The sign of the switch value stands for signedness: a signed width of 4 becomes -4 and
    // selects int32_t, an unsigned one stays 4 and selects uint32_t.
    switch (v.width * (v.isSigned ? -1 : 1)) {
      case -1:
        Check<int8_t, Enc, Dec>(v);
        break;
      case -2:
        Check<int16_t, Enc, Dec>(v);
        break;
      case -4:
        Check<int32_t, Enc, Dec>(v);
        break;
      case -8:
        Check<int64_t, Enc, Dec>(v);
        break;
      case 1:
        Check<uint8_t, Enc, Dec>(v);
        break;
      case 2:
        Check<uint16_t, Enc, Dec>(v);
        break;
      case 4:
        Check<uint32_t, Enc, Dec>(v);
        break;
      case 8:
        Check<uint64_t, Enc, Dec>(v);
        break;
      default:
        FAIL() << v.width;
    }
  }
}

TEST(LEEncoding, MatchesPythonStructBothWays) {
  CheckAll<encoding::LEEncodingBufferStream, encoding::LEDecodingBufferStream>(PythonVectors());
}

TEST(BEEncoding, MatchesPythonStructBothWays) {
  CheckAll<encoding::BEEncodingBufferStream, encoding::BEDecodingBufferStream>(PythonVectors("'>'"));
}

TEST(LEEncoding, MessageIsTheConcatenationOfItsFields) {
  uint8_t mem[16] = {};
  encoding::LEEncodingBufferStream enc(buffer::Buffer(mem, sizeof mem));
  enc.Write(uint32_t(258));
  enc.Write(int16_t(-2));
  enc.Write(buffer::Buffer("ab", 2));
  enc.Write(int8_t(-128));
  // 258 is 0x0102, so its low byte 02 comes first; -2 in 16 bits is 0xFFFE, giving FE FF; the byte
  // string goes in without a length; -128 is 0x80. That makes 4 + 2 + 2 + 1 = 9 bytes, with no
  // padding between the fields.
  const uint8_t expect[] = {0x02, 0x01, 0x00, 0x00, 0xFE, 0xFF, 'a', 'b', 0x80};
  ASSERT_EQ(sizeof expect, enc.Filled());
  EXPECT_EQ(0, memcmp(expect, mem, sizeof expect));

  encoding::LEDecodingBufferStream dec(buffer::Buffer(expect, sizeof expect));
  uint16_t u16;
  // The reads need not follow the fields that were written. Two bytes of the uint32 give 0x0102,
  // and the next four, 00 00 FE FF, span its rest and the int16, which puts the index at 6.
  dec.Read(u16);
  EXPECT_EQ(0x0102, u16);
  uint8_t skip[4];
  dec.Read(buffer::Buffer(skip, 4));
  EXPECT_EQ(0, memcmp(skip, expect + 2, 4));
  EXPECT_EQ(6u, dec.GetIndex());
}

// Outcomes of the all-or-nothing rules.
enum Outcome { OK, EOS, INCOMPLETE };

// Folds the read and write forms of a split transfer into one outcome, so the encoder and decoder
// tables can share the enum. An exception of another type passes through and fails the test.
template <class F>
Outcome OutcomeOf(F f) {
  try {
    f();
    return OK;
  } catch (const stream::EOSException&) {
    return EOS;
  } catch (const stream::IncompleteReadException&) {
    return INCOMPLETE;
  } catch (const stream::IncompleteWriteException&) {
    return INCOMPLETE;
  }
}

TEST(LEEncoding, AllOrNothingAtTheEndOfMemory) {
  // EOS means that no byte was moved, INCOMPLETE that some were, and those stay counted. A uint64
  // into 3 bytes fills all three and is INCOMPLETE; the byte after it finds no room and gets EOS.
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<int> widths;  // field sizes in bytes; 0 is an empty byte string
    std::vector<Outcome> outcomes;
    size_t filled;
  } cases[] = {
      {"6 bytes take 4+2, then full", 6, {4, 2, 1}, {OK, OK, EOS}, 6},
      {"5 bytes: second uint32 writes one byte", 5, {4, 4}, {OK, INCOMPLETE}, 5},
      {"empty field into a full buffer", 2, {2, 0}, {OK, OK}, 2},
      {"empty field into room", 2, {0, 8}, {OK, INCOMPLETE}, 2},
      {"uint64 into 3", 3, {8, 1}, {INCOMPLETE, EOS}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One guard byte lies behind the capacity the encoder is told about. No field writes the value
    // 0xEE, so finding it intact at the end shows that nothing went past the limit.
    std::vector<uint8_t> mem(c.capacity + 1, 0xEE);
    encoding::LEEncodingBufferStream enc(buffer::Buffer(mem.data(), c.capacity));
    for (size_t i = 0; i < c.widths.size(); ++i) {
      Outcome o = OutcomeOf([&] {
        switch (c.widths[i]) {
          case 0:
            EXPECT_EQ(0u, enc.Write(buffer::Buffer(nullptr, 0)));
            break;
          case 1:
            enc.Write(uint8_t(0x11));
            break;
          case 2:
            enc.Write(uint16_t(0x2222));
            break;
          case 4:
            enc.Write(uint32_t(0x44444444));
            break;
          case 8:
            enc.Write(uint64_t(0x8888888888888888ull));
            break;
        }
      });
      EXPECT_EQ(c.outcomes[i], o) << "field " << i;
    }
    EXPECT_EQ(c.filled, enc.Filled());
    EXPECT_EQ(0xEE, mem[c.capacity]);
  }
}

TEST(LEDecoding, AllOrNothingAtTheEndOfMemory) {
  // A failed read still uses up what was there: a uint32 over 3 bytes takes all three, so the next
  // read gets EOS and the index stands at 3. An empty field succeeds even at the end.
  struct Case {
    const char* name;
    size_t size;
    std::vector<int> widths;
    std::vector<Outcome> outcomes;
    size_t consumed;
  } cases[] = {
      {"3 bytes: uint32 consumes them, then end", 3, {4, 1}, {INCOMPLETE, EOS}, 3},
      {"exact", 6, {4, 2, 1}, {OK, OK, EOS}, 6},
      {"empty field with bytes left", 2, {0, 2}, {OK, OK}, 2},
      {"empty field at the end", 1, {1, 0, 1}, {OK, OK, EOS}, 1},
      {"empty message", 0, {0, 2}, {OK, EOS}, 0},
  };
  uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    encoding::LEDecodingBufferStream dec(buffer::Buffer(src, c.size));
    for (size_t i = 0; i < c.widths.size(); ++i) {
      Outcome o = OutcomeOf([&] {
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        switch (c.widths[i]) {
          case 0:
            dec.Read(buffer::Buffer(nullptr, 0));
            break;
          case 1:
            dec.Read(u8);
            break;
          case 2:
            dec.Read(u16);
            break;
          case 4:
            dec.Read(u32);
            break;
        }
      });
      EXPECT_EQ(c.outcomes[i], o) << "field " << i;
    }
    EXPECT_EQ(c.consumed, dec.GetIndex());
  }
}

// Over a stream that takes or gives at most one byte per call: the layer
// reports the split and never retries.
struct Trickle : stream::IInputStream, stream::IOutputStream {
  // Writes append at the back and reads take from the front, so one object can serve first as the
  // target and then as the source.
  std::string data;
  void Read(buffer::VarBuffer& b) override {
    if (data.empty() || b.Room() == 0) throw stream::EOSException();
    *b.End() = uint8_t(data[0]);
    data.erase(0, 1);
    b.AddFilled(1);
  }
  uint64_t Write(const buffer::Buffer& b) override {
    data.push_back(char(b.Data()[0]));
    // Reports one byte however many were offered, which makes a two-byte field a short write.
    return 1;
  }
};

TEST(LEEncoding, SplitTransfersOnOtherStreams) {
  Trickle t;
  encoding::LEEncodingStream enc(t);
  EXPECT_THROW(enc.Write(uint16_t(0x0201)), stream::IncompleteWriteException);
  EXPECT_EQ(1u, enc.Write(uint8_t(0x02)));
  // The failed uint16 left only its low byte 01, and the uint8 then added 02. The uint16 read
  // below takes just the 01 before it throws, so one byte remains.
  EXPECT_EQ(std::string("\x01\x02", 2), t.data);
  encoding::LEDecodingStream dec(t);
  uint16_t v;
  EXPECT_THROW(dec.Read(v), stream::IncompleteReadException);
  EXPECT_EQ(1u, t.data.size());
}

// Through the integer interfaces, as the USB/IP reader and writer use them.
TEST(BEEncoding, NetworkOrderAndShortMemory) {
  // The writers take the interface, so each call goes through it and not through the concrete
  // class. In the last row -32 is 0xFFFFFFE0 in two's complement, written high byte first.
  struct Case {
    const char* name;
    std::function<void(encoding::IIntegerEncodingStream&)> write;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"uint32 3", [](encoding::IIntegerEncodingStream& e) { e.Write(uint32_t(3)); }, {0, 0, 0, 3}},
      {"uint16 0x0102", [](encoding::IIntegerEncodingStream& e) { e.Write(uint16_t(0x0102)); }, {1, 2}},
      {"uint64 1", [](encoding::IIntegerEncodingStream& e) { e.Write(uint64_t(1)); }, {0, 0, 0, 0, 0, 0, 0, 1}},
      {"int32 -32", [](encoding::IIntegerEncodingStream& e) { e.Write(int32_t(-32)); }, {0xFF, 0xFF, 0xFF, 0xE0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t mem[8];
    encoding::BEEncodingBufferStream enc(buffer::Buffer(mem, sizeof mem));
    c.write(enc);
    ASSERT_EQ(c.bytes.size(), enc.Filled());
    EXPECT_EQ(0, memcmp(mem, c.bytes.data(), c.bytes.size()));
  }

  uint8_t room[2];
  encoding::BEEncodingBufferStream small(buffer::Buffer(room, sizeof room));
  EXPECT_THROW(small.Write(uint32_t(1)), stream::IncompleteWriteException);

  const uint8_t three[] = {1, 2, 3};
  encoding::BEDecodingBufferStream dec(buffer::Buffer(three, sizeof three));
  uint32_t v;
  EXPECT_THROW(dec.Read(v), stream::IncompleteReadException);
  // A fresh decoder is needed because the failed uint32 read has used up the three bytes of the
  // first one. Here 01 02 gives 0x0102 and the third byte stays unread.
  encoding::BEDecodingBufferStream dec16(buffer::Buffer(three, sizeof three));
  int16_t s16;
  static_cast<encoding::IIntegerDecodingStream&>(dec16).Read(s16);
  EXPECT_EQ(0x0102, s16);
}

}  // namespace
