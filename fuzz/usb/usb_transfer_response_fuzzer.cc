// The transfer response, read by the request's direction and URB function
// (the first two input bytes), with the URB result of that function.
#include <cstddef>
#include <cstdint>

#include "fuzz/usb/roundtrip.h"
#include "usb/protocol/usblogging/usblogging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t direction = data[0] & 1;
  uint16_t function = data[1];
  fuzzing::RoundTrip<usb::protocol::TransferResponse>(
      data + 2, size - 2,
      [&](usb::protocol::TransferResponse& m) {
        m.direction = direction;
        m.result.Reset(function);
      },
      [](const usb::protocol::TransferResponse& m) { usb::protocol::usblogging::Record(m); });
  return 0;
}
