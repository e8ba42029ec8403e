// Counts and lengths from the peer that claim more than the message holds:
// refused as incomplete (or over a cap, as invalid) before anything is
// reserved for them. Every allocation of this binary goes through the
// counting operator new below, so a reservation sized from a claim shows.
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "framework/encoding/inline.h"
#include "tests/usb/protocol/golden.h"
#include "usb/protocol/messages.h"

namespace {
size_t g_largestAllocation = 0;
}

void* operator new(size_t n) {
  if (n > g_largestAllocation) g_largestAllocation = n;
  if (void* p = malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

using namespace usb::protocol;
using usbtest::Bytes;

Bytes LE32s(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words) {
    uint8_t le[4];
    encoding::StoreLE32(le, w);
    b.insert(b.end(), le, le + 4);
  }
  return b;
}

struct Claim {
  const char* name;
  Bytes bytes;
  std::function<ParseStatus(encoding::Reader&)> parse;
  ParseStatus::Code expected;
};

template <class M>
std::function<ParseStatus(encoding::Reader&)> Parser() {
  return [](encoding::Reader& r) {
    M m;
    return m.ParseInPlace(r);
  };
}

void CheckClaims(const std::vector<Claim>& claims) {
  for (const Claim& c : claims) {
    SCOPED_TRACE(c.name);
    g_largestAllocation = 0;
    encoding::Reader r(c.bytes.data(), c.bytes.size());
    ParseStatus s = c.parse(r);
    EXPECT_EQ(c.expected, s.GetCode());
    EXPECT_LT(g_largestAllocation, size_t(1) << 16);
  }
}

TEST(UsbLimits, MessageCountsBeyondTheBytesAreRefusedWithoutReserving) {
  const ParseStatus::Code SHORT = ParseStatus::INCOMPLETE;
  std::vector<Claim> claims;
  for (uint32_t huge : {0x80000000u, 0xFFFFFFFFu, 0x40000000u}) {
    claims.push_back({"init text count", LE32s({0xE000, 1, 0, 0, huge, 1, 'a'}), Parser<InitRequest>(), SHORT});
    claims.push_back({"init text length", LE32s({0xE000, 1, 0, 0, 1, huge, 0}), Parser<InitRequest>(), SHORT});
    claims.push_back({"device text units", LE32s({0, huge, 0}), Parser<QueryDeviceTextResponse>(), SHORT});
    claims.push_back({"ioctl input", LE32s({0x00220020, huge, 0, 0}), Parser<IOControlRequest>(), SHORT});
    claims.push_back({"ioctl output", LE32s({1, 0, huge, 0}), Parser<IOControlResponse>(), SHORT});
  }
  // Within the bytes but more strings than one request may make us hold.
  Bytes many = LE32s({0xE000, 1, 0, 0, MAX_INIT_TEXTS + 1});
  many.resize(many.size() + 4 * (MAX_INIT_TEXTS + 1), 0);
  claims.push_back({"init texts over the cap", many, Parser<InitRequest>(), ParseStatus::INVALID});
  CheckClaims(claims);
}

}  // namespace
