// Golden wire bytes from golden.py, and the checks every message class gets
// against them: built value serialises to the bytes, the bytes parse back to
// the value and are consumed exactly, and every shorter prefix is an
// incomplete read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/encoding/encoding.h"
#include "framework/stream/bufferstream.h"
#include "usb/protocol/exception.h"
#include "usb/protocol/parse.h"

namespace usbtest {

typedef std::vector<uint8_t> Bytes;

inline const std::map<std::string, Bytes>& Golden() {
  static const std::map<std::string, Bytes> vectors = [] {
    std::map<std::string, Bytes> out;
    FILE* p = popen((std::string("python3 ") + USB_GOLDEN_PY).c_str(), "r");
    if (!p) return out;
    char name[128];
    static char hex[1 << 20];
    while (fscanf(p, "%127s %1048575s", name, hex) == 2) {
      Bytes b;
      for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        b.push_back(uint8_t(std::stoul(std::string(hex + i, 2), nullptr, 16)));
      out[name] = b;
    }
    pclose(p);
    return out;
  }();
  return vectors;
}

inline const Bytes& GoldenBytes(const std::string& name) {
  auto it = Golden().find(name);
  if (it == Golden().end()) {
    ADD_FAILURE() << "no golden vector " << name;
    static const Bytes none;
    return none;
  }
  return it->second;
}

// One message against its golden bytes.
struct GoldenCase {
  std::string name;
  std::function<Bytes()> serialize;
  // Parses the bytes through the stream form: true when equal to the built
  // value and every byte was consumed. Raises what the parser raises.
  std::function<bool(const Bytes&)> parsesBack;
};

template <class M>
Bytes SerializeThroughStream(M& value) {
  Bytes out(size_t(value.EncodedSize()) + 4, 0xEE);
  stream::BufferOutputStream target(buffer::Buffer(out.data(), out.size()));
  usb::protocol::SerializeTo(target, value);
  out.resize(size_t(target.Filled()));
  return out;
}

// parse(value, stream) defaults to value.Parse(stream).
template <class M>
GoldenCase Case(
    const std::string& name, M value,
    std::function<void(M&, stream::IInputStream&)> parse = [](M& m, stream::IInputStream& in) { m.Parse(in); }) {
  auto built = std::make_shared<M>(std::move(value));
  GoldenCase c;
  c.name = name;
  // Serialising may store computed sizes into the value; the parsed value is
  // compared with the value as written.
  c.serialize = [built] { return SerializeThroughStream(*built); };
  c.parsesBack = [built, parse](const Bytes& bytes) {
    encoding::LEDecodingBufferStream in(buffer::Buffer(bytes.data(), bytes.size()));
    M parsed;
    parse(parsed, in);
    return in.Remaining() == 0 && parsed == *built;
  };
  return c;
}

// The in-place parser behind a stream, for classes without a stream form;
// results first take the function of the request they answer.
template <class M>
std::function<void(M&, stream::IInputStream&)> InPlace(std::function<void(M&)> prepare = [](M&) {}) {
  return [prepare](M& m, stream::IInputStream& in) {
    prepare(m);
    usb::protocol::ParseFrom(in, [&m](encoding::Reader& r) { return m.ParseInPlace(r); });
  };
}

inline void CheckGolden(const std::vector<GoldenCase>& cases) {
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes& golden = GoldenBytes(c.name);
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(golden, c.serialize());
    EXPECT_TRUE(c.parsesBack(golden));
    for (size_t n = 0; n < golden.size(); ++n) {
      Bytes prefix(golden.begin(), golden.begin() + n);
      EXPECT_THROW(c.parsesBack(prefix), stream::IncompleteReadException) << "prefix of " << n;
    }
  }
}

}  // namespace usbtest
