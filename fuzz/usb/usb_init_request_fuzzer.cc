// The init request with its texts.
#include <cstddef>
#include <cstdint>

#include "fuzz/usb/roundtrip.h"
#include "usb/protocol/usblogging/usblogging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Record sees only a request that the in-place and stream parses read as equal.
  fuzzing::RoundTrip<usb::protocol::InitRequest>(
      data, size, [](auto&) {}, [](const auto& m) { usb::protocol::usblogging::Record(m); });
  // Refused input also returns here; a mismatch aborts.
  return 0;
}
