// What the bus and engine tests share: a subscriber that records what it is
// told, the log without its time stamps, and a session over a socket pair
// whose far end the viewer-side peer of the test kit speaks.
#pragma once

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/bus.h"
#include "tests/kit/loop.h"
#include "tests/kit/usbredir.h"
#include "tests/support/logcapture.h"
#include "tests/support/streampair.h"
#include "usb/interface/interface.h"
#include "usb/protocol/encode/usb.h"

namespace usbtest {

namespace ur = kit::usbredir;

struct Recorder : device::IBus::INotify {
  std::vector<std::string> events;
  usb::Device* device = nullptr;
  void OnDeviceAttached(device::IBus::AttachID id, device::IDevice& d) override {
    device = &static_cast<usb::Device&>(d);
    const auto& u = device->GetDescriptor();
    events.push_back("attach " + std::to_string(id) + " " + std::to_string(u.vendorId));
  }
  void OnDeviceDetached(device::IBus::AttachID id, device::IDevice& d) override {
    const auto& u = static_cast<usb::Device&>(d).GetDescriptor();
    events.push_back("detach " + std::to_string(id) + " " + std::to_string(u.vendorId));
    device = nullptr;
  }
};

// Log lines as "level category<TAB>message", without the stamp; those
// containing skip are left out.
inline std::vector<std::string> Lines(const std::string& log, const std::string& skip = "\x01") {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(skip) != std::string::npos) continue;
    out.push_back(line.substr(line.find(' ') + 1));
  }
  return out;
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

inline ur::DeviceIdentity Mouse(uint16_t bcdUSB = 0x0110) {
  ur::DeviceIdentity d;
  d.deviceClass = 3;
  d.subClass = 1;
  d.protocol = 2;
  d.vendor = 0x46d;
  d.product = 0xc52;
  d.bcdUSB = bcdUSB;
  return d;
}

// Bytes that differ from message to message, so a mix-up shows.
inline std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return s;
}

// The endpoint over a socket pair, subscribed by a recorder with one filter.
// Made inside a running loop and destroyed before it ends.
struct Session {
  kit::SocketStreamPair pair{true};
  ur::Peer peer{pair.FarFd()};
  Recorder recorder;
  std::unique_ptr<usb::protocol::encode::USB> usb;

  explicit Session(const std::string& filter = "") {
    usb = std::make_unique<usb::protocol::encode::USB>(pair.Near());
    usb->Subscribe(recorder, {device::IBus::Interest{device::USBDescriptor::TYPE, filter}});
    ur::InitRequest init;
    EXPECT_TRUE(peer.WaitInit(init));
  }
  ~Session() {
    usb->Unsubscribe(static_cast<const device::IBus::INotify&>(recorder));
    usb.reset();
  }

  // Initialised, with the device attached; its engine.
  usb::IInterface& Attach(const ur::DeviceIdentity& d = Mouse()) {
    peer.Send(ur::InitResponse(1, 0, 0) + ur::AddDevice(d));
    if (!kit::RunUntil([&] { return recorder.device != nullptr; })) throw std::runtime_error("no device attached");
    return recorder.device->GetInterface();
  }
  usb::protocol::encode::Interface& Engine() { return *usb->GetEngine(); }
};

}  // namespace usbtest
