#include "device/descriptor.h"

namespace device {

bool USBDescriptor::SameDevice(const USBDescriptor& o) const {
  return deviceClass == o.deviceClass && deviceSubClass == o.deviceSubClass && deviceProtocol == o.deviceProtocol &&
         vendorId == o.vendorId && productId == o.productId && usbVersion == o.usbVersion &&
         further[0] == o.further[0] && further[1] == o.further[1];
}

}  // namespace device
