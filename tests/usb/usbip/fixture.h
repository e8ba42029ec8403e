// What the USB/IP tests share: the redirection endpoint over a socket pair
// whose far end the kit's viewer-side peer speaks, the USB/IP bus on it over
// the stand-in vhci_hcd, and the kernel's end of an attached device played
// through the kit. Made inside a running loop and destroyed before it ends.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "device/bus.h"
#include "tests/kit/loop.h"
#include "tests/kit/usbip.h"
#include "tests/kit/usbredir.h"
#include "tests/support/streampair.h"
#include "tests/usb/protocol/encode/fixture.h"
#include "tests/usb/usbip/standin.h"
#include "usb/protocol/encode/usb.h"
#include "usb/usbip/server/bus.h"

namespace usbiptest {

namespace ur = kit::usbredir;
namespace ui = kit::usbip;

using usbtest::Mouse;
using usbtest::Pattern;

struct Rig {
  kit::SocketStreamPair pair{true};
  ur::Peer peer{pair.FarFd()};
  StandInVhci vhci;
  std::unique_ptr<usb::protocol::encode::USB> usb;
  std::unique_ptr<usb::usbip::server::Bus> bus;
  std::unique_ptr<ui::Kernel> kernel;

  Rig() {
    usb = std::make_unique<usb::protocol::encode::USB>(pair.Near());
    bus = std::make_unique<usb::usbip::server::Bus>(usb->AsBus(), vhci);
    usb->Subscribe(*bus, {device::IBus::Interest{device::USBDescriptor::TYPE, ""}});
    ur::InitRequest init;
    EXPECT_TRUE(peer.WaitInit(init));
  }
  ~Rig() {
    kernel.reset();
    bus.reset();
    usb.reset();
  }

  // Announces the device; true once it is held (attached or not).
  bool Announce(const ur::DeviceIdentity& d = Mouse()) {
    peer.Send(ur::InitResponse(1, 0, 0) + ur::AddDevice(d));
    return kit::RunUntil([&] { return bus->CountDevices() == 1; });
  }
  // Announces the device and plays the kernel at its port.
  ui::Kernel& Attach(const ur::DeviceIdentity& d = Mouse()) {
    if (!Announce(d)) throw std::runtime_error("no device announced");
    const usb::usbip::server::Device* record = bus->Find(1);
    if (!record || record->port < 0) throw std::runtime_error("device not attached");
    kernel = std::make_unique<ui::Kernel>(vhci.KernelFd(record->port));
    return *kernel;
  }
  int Port() const {
    const usb::usbip::server::Device* record = bus->Find(1);
    return record ? record->port : -2;
  }

  // The next transfer request the peer receives, and its message id.
  ur::Transfer NextTransfer(uint32_t* messageId = nullptr) {
    ur::Msg m;
    if (!peer.WaitMessage(m)) return ur::Transfer();
    if (messageId) *messageId = m.messageId;
    if (m.functionId != ur::TRANSFER_REQUEST) return ur::Transfer();
    return ur::ParseTransfer(m.body);
  }
  void Answer(uint32_t messageId, uint32_t requestId, uint32_t usbdStatus, uint32_t hResult, const std::string& data,
              int64_t outputBufferSize = -1) {
    peer.Send(ur::Message(messageId, ur::TRANSFER_RSP,
                          ur::TransferResponseBody(requestId, usbdStatus, hResult, data, outputBufferSize)));
  }
};

}  // namespace usbiptest
