// The --usbdevice text: arbitrary text must be refused unless it is plain
// hexadecimal CC:SS:PP;VVVV:PPPP:BBBB (checked here by a pattern of its own),
// and an accepted text must give one filter that admits the device it names
// and no device whose vendor differs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <regex>
#include <string>

#include "device/descriptor.h"
#include "usb/usbip/server/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const std::regex form(
      "([0-9a-fA-F]{1,2}):([0-9a-fA-F]{1,2}):([0-9a-fA-F]{1,2});"
      "([0-9a-fA-F]{1,4}):([0-9a-fA-F]{1,4}):[0-9a-fA-F]{1,4};?");
  bool valid = false;
  const std::list<std::string> filters = usb::usbip::server::Server::Parse(text, &valid);
  std::smatch m;
  const bool wellFormed = std::regex_match(text, m, form);
  if (text.empty()) {
    if (!valid || !filters.empty()) abort();
    return 0;
  }
  if (valid != wellFormed || filters.size() != (valid ? 1u : 0u)) abort();
  if (!valid) return 0;
  auto hex = [&](int i) { return strtoul(m[i].str().c_str(), nullptr, 16); };
  device::USBDescriptor d;
  d.deviceClass = uint8_t(hex(1));
  d.deviceSubClass = uint8_t(hex(2));
  d.deviceProtocol = uint8_t(hex(3));
  d.vendorId = uint16_t(hex(4));
  d.productId = uint16_t(hex(5));
  if (!d.Matches(filters.front())) abort();
  d.vendorId = uint16_t(d.vendorId + 1);
  if (d.Matches(filters.front())) abort();
  return 0;
}
