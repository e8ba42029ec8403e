// The device filter language as one table, and the bus's subscription table:
// ids, announcement order, interests that match several times, and
// notifiers that unsubscribe while they are told.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/bus.h"

namespace {

using device::IBus;
using device::USBDescriptor;

USBDescriptor Usb(uint8_t cls, uint8_t sub, uint8_t proto, uint16_t vendor, uint16_t product) {
  USBDescriptor d;
  d.deviceClass = cls;
  d.deviceSubClass = sub;
  d.deviceProtocol = proto;
  d.vendorId = vendor;
  d.productId = product;
  d.usbVersion = 0x0200;
  return d;
}

TEST(DeviceFilter, MatchesByItsTable) {
  const USBDescriptor storage = Usb(8, 6, 0x50, 0x781, 0x5567);
  struct Row {
    const char* filter;
    bool matches;
  } rows[] = {
      {"", true},
      {"class=0x08", true},
      {"class=8,vendor=0x781", true},
      {"class=8,vendor=0x782", false},
      {"class=8,,", false},  // the empty element has no '='
      {"class=8,", true},    // a trailing comma adds no element
      {",class=8", false},
      {"class", false},
      {"class=0x108", false},  // a byte is never 0x108
      {"vendor=010", false},   // octal 8
      {"product=0x5567,subclass=6,protocol=80", true},
      {"protocol=0x51", false},
      {"speed=high,class=8", true},  // unknown keys are ignored
      {"Class=3", true},             // keys are exact
      {" class=3", true},            // and not trimmed
      {"class=", false},             // no digits reads as 0
      {"class=8junk", true},         // strtol stops at the first non-digit
      {"class=-248", false},         // narrowed to 32 bits, never a byte
      {"vendor=0x100000781", true},  // the narrowing keeps the low 32 bits
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.filter);
    EXPECT_EQ(row.matches, storage.Matches(row.filter));
  }
  EXPECT_TRUE(Usb(8, 0, 0, 8, 0).Matches("vendor=010"));
  EXPECT_TRUE(Usb(0, 0, 0, 0, 0).Matches("class="));
}

struct Recorder : IBus::INotify {
  std::vector<std::string>* log;
  std::string name;
  std::function<void()> onAttach;
  Recorder(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
  void OnDeviceAttached(IBus::AttachID id, device::IDevice&) override {
    log->push_back(name + "+" + std::to_string(id));
    if (onAttach) onAttach();
  }
  void OnDeviceDetached(IBus::AttachID id, device::IDevice&) override {
    log->push_back(name + "-" + std::to_string(id));
  }
};

struct TestBus : device::Bus {
  using device::Bus::NotifyAttached;
  using device::Bus::NotifyDetached;
};

IBus::Interest UsbInterest(const std::string& filter) { return IBus::Interest{USBDescriptor::TYPE, filter}; }

TEST(DeviceBus, AnnouncesInSubscriptionThenInterestOrder) {
  std::vector<std::string> log;
  Recorder a(&log, "a"), b(&log, "b"), c(&log, "c");
  TestBus bus;
  EXPECT_EQ(0u, bus.Subscribe(a, {UsbInterest("class=3")}));
  // Two matching interests: told twice; a mismatching type: not told.
  EXPECT_EQ(1u, bus.Subscribe(b, {UsbInterest(""), IBus::Interest{0x13, ""}, UsbInterest("vendor=0x46d")}));
  EXPECT_EQ(2u, bus.Subscribe(c, {UsbInterest("class=8")}));
  device::Device<USBDescriptor> mouse(Usb(3, 1, 2, 0x46d, 0xc52));
  bus.NotifyAttached(1, mouse);
  bus.NotifyDetached(1, mouse);
  EXPECT_EQ((std::vector<std::string>{"a+1", "b+1", "b+1", "a-1", "b-1", "b-1"}), log);
}

TEST(DeviceBus, UnsubscribedNotifiersAreNotToldAndIdsAreNotReused) {
  std::vector<std::string> log;
  Recorder a(&log, "a"), b(&log, "b");
  TestBus bus;
  bus.Subscribe(a, {UsbInterest("")});
  const IBus::SubscriptionID bId = bus.Subscribe(b, {UsbInterest("")});
  bus.Subscribe(a, {UsbInterest("class=3")});
  EXPECT_EQ(3u, bus.CountSubscriptions());
  EXPECT_EQ(2u, bus.Unsubscribe(static_cast<const IBus::INotify&>(a)));
  EXPECT_EQ(1u, bus.CountSubscriptions());
  bus.Unsubscribe(bId);
  bus.Unsubscribe(bId);  // a second time does nothing
  EXPECT_EQ(0u, bus.CountSubscriptions());
  EXPECT_EQ(3u, bus.Subscribe(b, {UsbInterest("")}));
  device::Device<USBDescriptor> mouse(Usb(3, 1, 2, 0x46d, 0xc52));
  bus.NotifyAttached(1, mouse);
  EXPECT_EQ((std::vector<std::string>{"b+1"}), log);
}

TEST(DeviceBus, ANotifierThatUnsubscribesWhileToldIsNotToldAgain) {
  std::vector<std::string> log;
  Recorder a(&log, "a"), b(&log, "b");
  TestBus bus;
  bus.Subscribe(a, {UsbInterest(""), UsbInterest("")});
  bus.Subscribe(b, {UsbInterest("")});
  a.onAttach = [&] { bus.Unsubscribe(static_cast<const IBus::INotify&>(a)); };
  b.onAttach = [&] { bus.Subscribe(a, {UsbInterest("")}); };  // later than every id being walked
  device::Device<USBDescriptor> mouse(Usb(3, 1, 2, 0x46d, 0xc52));
  bus.NotifyAttached(1, mouse);
  EXPECT_EQ((std::vector<std::string>{"a+1", "b+1", "a+1"}), log);
}

}  // namespace
