// A device as the bus hands it to its subscribers: something with a
// descriptor. The producer owns it; subscribers hold it only between its
// attach and detach announcements.
#pragma once

#include "device/descriptor.h"

namespace device {

class IDevice {
 public:
  virtual ~IDevice() = default;
  virtual const Descriptor& GetDescriptor() const = 0;
};

template <class D>
class Device : public IDevice {
 public:
  explicit Device(const D& descriptor) : m_descriptor(descriptor) {}
  const D& GetDescriptor() const override { return m_descriptor; }

 private:
  D m_descriptor;
};

}  // namespace device
