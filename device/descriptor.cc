/*
 * Compares USB descriptors field by field and tests one against a filter text, cutting the text at
 * its commas and giving up at the first element that fails.
 */
#include "device/descriptor.h"

#include <cstdlib>

namespace device {

bool USBDescriptor::SameDevice(const USBDescriptor& o) const {
  return deviceClass == o.deviceClass && deviceSubClass == o.deviceSubClass && deviceProtocol == o.deviceProtocol &&
         vendorId == o.vendorId && productId == o.productId && usbVersion == o.usbVersion &&
         further[0] == o.further[0] && further[1] == o.further[1];
}

bool USBDescriptor::Matches(const std::string& filter) const {
  struct Key {
    const char* name;
    uint32_t value;
  } const keys[] = {
      {"class", deviceClass}, {"subclass", deviceSubClass}, {"protocol", deviceProtocol},
      {"vendor", vendorId},   {"product", productId},
  };
  size_t at = 0;
  while (at < filter.size()) {
    size_t end = filter.find(',', at);
    if (end == std::string::npos) end = filter.size();
    const std::string element = filter.substr(at, end - at);
    // Steps past the comma. After the last element this lies beyond the size and ends the loop, so
    // a trailing comma adds no element, while the empty one in "class=3,,protocol=1" has no '='
    // and fails the match.
    at = end + 1;
    const size_t eq = element.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = element.substr(0, eq);
    const uint32_t wanted = uint32_t(strtol(element.c_str() + eq + 1, nullptr, 0));
    for (const Key& k : keys) {
      if (key == k.name && wanted != k.value) return false;
    }
  }
  return true;
}

}  // namespace device
