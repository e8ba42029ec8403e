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
#include "usb/protocol/transfer.h"
#include "usb/protocol/urb.h"

namespace {
// Size in bytes of the biggest single request since CheckClaims last set it to 0. It is a peak,
// not a running total, so many small allocations do not add up here.
size_t g_largestAllocation = 0;
}

// The size is noted before malloc runs, so a huge request that fails still leaves its mark. A
// request of 0 bytes asks for 1, because operator new must not return null while malloc(0) may.
void* operator new(size_t n) {
  if (n > g_largestAllocation) g_largestAllocation = n;
  if (void* p = malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms end in free because the operator new above takes its memory from malloc; the compiler
// may pick the sized one when it knows the object's size.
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

// The message is made afresh inside the call, so M needs a default constructor. UrbResult is built
// with a function instead and gets its own lambda further down.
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
    // Zeroed only after the claim's bytes and the trace exist, so that what is measured is the
    // parse and not the test's own setup.
    g_largestAllocation = 0;
    encoding::Reader r(c.bytes.data(), c.bytes.size());
    ParseStatus s = c.parse(r);
    EXPECT_EQ(c.expected, s.GetCode());
    // 64 KiB leaves room for ordinary small allocations, while the smallest claim of the first
    // test, 0x40000000 elements, would need at least 1 GiB.
    EXPECT_LT(g_largestAllocation, size_t(1) << 16);
  }
}

TEST(UsbLimits, MessageCountsBeyondTheBytesAreRefusedWithoutReserving) {
  const ParseStatus::Code SHORT = ParseStatus::INCOMPLETE;
  std::vector<Claim> claims;
  // These values also catch size checks done in 32 bits: 0x80000000 * 2 and 0x40000000 * 4 both
  // wrap to 0, as does 0xFFFFFFFF + 1, and a wrapped size would seem to fit.
  for (uint32_t huge : {0x80000000u, 0xFFFFFFFFu, 0x40000000u}) {
    claims.push_back({"init text count", LE32s({0xE000, 1, 0, 0, huge, 1, 'a'}), Parser<InitRequest>(), SHORT});
    claims.push_back({"init text length", LE32s({0xE000, 1, 0, 0, 1, huge, 0}), Parser<InitRequest>(), SHORT});
    claims.push_back({"device text units", LE32s({0, huge, 0}), Parser<QueryDeviceTextResponse>(), SHORT});
    claims.push_back({"ioctl input", LE32s({0x00220020, huge, 0, 0}), Parser<IOControlRequest>(), SHORT});
    claims.push_back({"ioctl output", LE32s({1, 0, huge, 0}), Parser<IOControlResponse>(), SHORT});
  }
  for (uint32_t huge : {0x80000000u, 0xFFFFFFFFu, 0x40000000u}) {
    // Puts the function in the upper half of the first word and leaves the lower half 0; the body
    // follows a second word of 1.
    auto urb = [&](uint16_t function, std::initializer_list<uint32_t> body) {
      Bytes b = LE32s({uint32_t(function) << 16, 1});
      Bytes rest = LE32s(body);
      b.insert(b.end(), rest.begin(), rest.end());
      return b;
    };
    claims.push_back({"interfaces", urb(usb::Urb::SELECT_CONFIGURATION, {0, huge, 0}), Parser<usb::Urb>(), SHORT});
    claims.push_back({"pipes", urb(usb::Urb::SELECT_INTERFACE, {0, 0, 0, huge, 0}), Parser<usb::Urb>(), SHORT});
    claims.push_back({"packets", urb(usb::Urb::ISOCH_TRANSFER, {0, 0, 0, huge, 0, 0}), Parser<usb::Urb>(), SHORT});
    // The packet count is an honest 1 here, so the parser gets past it and meets the huge number
    // inside the packet's own entry.
    claims.push_back(
        {"packet length", urb(usb::Urb::ISOCH_TRANSFER, {0, 0, 0, 1, 0, 0, huge, 0, 0}), Parser<usb::Urb>(), SHORT});
    // A result does not say which function it answers, so the function is given to the
    // constructor. The inner lambda copies it because it runs later, in CheckClaims, when this
    // call is over.
    auto result = [](uint16_t function) {
      return [function](encoding::Reader& r) {
        usb::UrbResult m(function);
        return m.ParseInPlace(r);
      };
    };
    claims.push_back({"result interfaces", LE32s({0, 0, 0, huge, 0}), result(usb::Urb::SELECT_CONFIGURATION), SHORT});
    claims.push_back({"result pipes", LE32s({0, 0, 0, 0, 0, huge, 0}), result(usb::Urb::SELECT_INTERFACE), SHORT});
    claims.push_back({"result packets", LE32s({0, 0, 0, huge, 0, 0}), result(usb::Urb::ISOCH_TRANSFER), SHORT});
    // A bulk OUT request (URB of 16 bytes) and an IN response claiming more data than follows.
    claims.push_back({"transfer data", LE32s({16, 9u << 16 | 16, 1, 0, 0, huge, 0}), Parser<TransferRequest>(), SHORT});
    claims.push_back({"transfer output", LE32s({1, 8, 8, 0, 0, huge, 0}), Parser<TransferResponse>(), SHORT});
  }
  // Within the bytes but more strings than one request may make us hold.
  Bytes many = LE32s({0xE000, 1, 0, 0, MAX_INIT_TEXTS + 1});
  // Four zero bytes per text make MAX_INIT_TEXTS + 1 empty texts. Nothing is missing from the
  // message, so only the cap can refuse it.
  many.resize(many.size() + 4 * (MAX_INIT_TEXTS + 1), 0);
  claims.push_back({"init texts over the cap", many, Parser<InitRequest>(), ParseStatus::INVALID});
  CheckClaims(claims);
}

// Totals that fit the bytes but not the caps: twelve bytes of wire must not
// become 65535 padding pipes, nor many interfaces thousands of pipes.
TEST(UsbLimits, TotalsOverTheCapsAreInvalid) {
  auto urb = [](uint16_t function, const Bytes& body) {
    Bytes b = LE32s({uint32_t(function) << 16, 1});
    b.insert(b.end(), body.begin(), body.end());
    return b;
  };
  // The expected pipe count goes in the upper half of the first word and the real count in the
  // third, with 12 zero bytes per pipe. interface(1, 0xFFFF, 0) is thus 12 bytes that expect 65535
  // pipes and carry none.
  auto interface = [](uint16_t alternate, uint16_t expected, uint32_t pipes) {
    Bytes b = LE32s({uint32_t(expected) << 16, uint32_t(alternate) << 8, pipes});
    b.resize(b.size() + 12 * pipes, 0);
    return b;
  };
  Bytes padded = LE32s({0});
  Bytes one = interface(1, 0xFFFF, 0);
  padded.insert(padded.end(), one.begin(), one.end());

  Bytes manyInterfaces = LE32s({0, usb::MAX_URB_INTERFACES + 1});
  // The <= gives one interface more than the cap, matching the count written above. Each has no
  // pipes, so the pipe total stays 0 and cannot be the cause of the refusal.
  for (uint32_t i = 0; i <= usb::MAX_URB_INTERFACES; ++i) {
    Bytes f = interface(0, 0, 0);
    manyInterfaces.insert(manyInterfaces.end(), f.begin(), f.end());
  }
  // 20 interfaces of 250 pipes each: within each interface's cap, over the total.
  Bytes manyPipes = LE32s({0, 20});
  for (int i = 0; i < 20; ++i) {
    Bytes f = interface(0, 0, 250);
    manyPipes.insert(manyPipes.end(), f.begin(), f.end());
  }
  Bytes manyPackets = LE32s({0, 0, 0, usb::MAX_ISO_PACKETS + 1, 0});
  manyPackets.resize(manyPackets.size() + 12 * (usb::MAX_ISO_PACKETS + 1), 0);
  // 1025 string descriptors under one configuration of total 9 + 2050.
  Bytes manyDescriptors = LE32s({1, 0});
  Bytes config = {9, 2, 0, 0, 1, 1, 0, 0, 0};
  // Bytes 2 and 3 of the configuration hold its total length, which covers its own 9 bytes too:
  // 2059 is stored as 0B 08. With a correct total, the number of descriptors is the only thing
  // wrong.
  encoding::StoreLE16(config.data() + 2, 9 + 2 * (usb::MAX_URB_DESCRIPTORS + 1));
  manyDescriptors.insert(manyDescriptors.end(), config.begin(), config.end());
  for (uint32_t i = 0; i <= usb::MAX_URB_DESCRIPTORS; ++i) manyDescriptors.insert(manyDescriptors.end(), {2, 3});

  const ParseStatus::Code INVALID = ParseStatus::INVALID;
  CheckClaims({
      {"padding pipes", urb(usb::Urb::SELECT_INTERFACE, padded), Parser<usb::Urb>(), INVALID},
      {"interfaces", urb(usb::Urb::SELECT_CONFIGURATION, manyInterfaces), Parser<usb::Urb>(), INVALID},
      {"pipes in all", urb(usb::Urb::SELECT_CONFIGURATION, manyPipes), Parser<usb::Urb>(), INVALID},
      {"packets", urb(usb::Urb::ISOCH_TRANSFER, manyPackets), Parser<usb::Urb>(), INVALID},
      {"descriptors", urb(usb::Urb::SELECT_CONFIGURATION, manyDescriptors), Parser<usb::Urb>(), INVALID},
  });
}

}  // namespace
