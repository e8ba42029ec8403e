// The subscriber of the device bus that presents each redirected device to
// Linux. An announced device gets a socket pair: one end goes to vhci_hcd
// through its attach file, on the first of its 16 ports that is free, with
// the speed its USB version gives; the USB/IP endpoint runs on the other.
// A device that goes, an endpoint that ends, and every device still held
// when the bus goes, is detached through the detach file and its end closed.
// A device whose attach failed keeps its record (no port, no endpoint)
// until its detach, which then writes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "device/bus.h"
#include "framework/dispatch/registration.h"
#include "framework/stream/fdstream.h"
#include "usb/interface/interface.h"
#include "usb/usbip/server/interface.h"
#include "usb/usbip/server/sysfs.h"

namespace usb::usbip::server {

constexpr int32_t VHCI_PORTS = 16;

// One attached (or not attachable) device.
struct Device {
  Device(device::IBus::AttachID id, usb::Device& device) : id(uint8_t(id)), device(device) {}
  ~Device() { Close(); }
  // Drops the endpoint, the stream and the program's end; idempotent.
  void Close();

  int32_t port = -1;
  uint8_t id;
  usb::Device& device;
  // The program's end of the socket pair, while attached.
  int fd = -1;
  std::unique_ptr<stream::posix::fd::Stream> stream;
  std::unique_ptr<Interface> endpoint;
  dispatch::Registration ended;
};

class Bus : public device::IBus::INotify {
 public:
  // Neither the device bus nor the sysfs layer is owned; both outlive this.
  // Subscribing is the caller's step.
  Bus(device::IBus& bus, ISysfs& sysfs);
  // Unsubscribes and detaches every device still held, in id order.
  ~Bus() override;

  void OnDeviceAttached(device::IBus::AttachID id, device::IDevice& device) override;
  void OnDeviceDetached(device::IBus::AttachID id, device::IDevice& device) override;

  // The record of that id, or null.
  const Device* Find(device::IBus::AttachID id) const;
  size_t CountDevices() const { return m_devices.size(); }

  // The kernel's speed code for a device of that USB version (BCD).
  static uint32_t SpeedOf(uint16_t bcdUSB);

 private:
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  void CreateUSBIPStream(Device& record);
  // Writes the detach line when attached, then drops the endpoint and the
  // program's end; the record stays.
  void DetachDevice(Device& record);
  void OnEndpointEnded(Device& record);

  device::IBus& m_bus;
  ISysfs& m_sysfs;
  std::map<device::IBus::AttachID, std::unique_ptr<Device>> m_devices;
};

}  // namespace usb::usbip::server
