// The program's end of the USB-redirection protocol, as a device bus. The
// first subscription sends the init request with the subscriber's filters;
// the bus then reads init responses until one with major version 1 arrives,
// and after that device events. An add event creates the device and its
// request engine, hands the connection's reading to the engine and announces
// the device to the matching subscribers (attach id 1: one device at a time);
// when the engine reports the device gone, the bus announces its detach,
// destroys it and reads again from where the engine stopped. The end of the
// stream, or a peer that breaks the protocol, stops the bus for good.
#pragma once

#include <list>
#include <memory>

#include "device/bus.h"
#include "framework/dispatch/registration.h"
#include "framework/stream/stream.h"
#include "usb/interface/interface.h"
#include "usb/protocol/encode/interface.h"
#include "usb/protocol/encode/link.h"
#include "usb/protocol/messages.h"

namespace usb::protocol::encode {

class Bus : public device::Bus {
 public:
  static constexpr AttachID DEVICE_ID = 1;

  // Sends the init request while the protocol is not initialised; afterwards
  // raises exception::MessageException: the protocol has one subscription.
  SubscriptionID Subscribe(INotify& notify, const std::list<Interest>& interests) override;

  void OnData();
  void DestroyDevice();
  // Removes the bus's registrations (reading, the device's event).
  void Stop();

  bool IsInitialised() const { return m_initialised; }
  // Stopped for good: the peer has gone or broke the protocol.
  bool IsStopped() const { return m_stopped; }
  // Stopped because the peer closed the connection (not for a broken rule).
  bool SawEndOfStream() const { return m_endOfStream; }
  usb::Device* GetDevice() const { return m_device.get(); }
  Interface* GetEngine() const { return m_engine.get(); }

 protected:
  explicit Bus(stream::WaitableIOStream& stream);
  ~Bus() override;
  void StartReading();
  // Destroys the device and its engine, announcing the detach.
  void DropDevice();

 private:
  void ProcessReceived();
  void OnInitResponse(const uint8_t* message);
  void CreateDevice(const device::USBDescriptor& descriptor);
  void OnLinkEnded();

  Link m_link;
  bool m_initialised = false;
  bool m_stopped = false;
  bool m_endOfStream = false;
  uint32_t m_capabilities = 0;
  dispatch::Registration m_read;
  dispatch::Registration m_deviceGone;
  // The device before its engine: the device refers to it.
  std::unique_ptr<Interface> m_engine;
  std::unique_ptr<usb::Device> m_device;
};

class USB : public IUSB, public Bus {
 public:
  // Starts reading the stream, which is not owned and must outlive this.
  explicit USB(stream::WaitableIOStream& stream);
  // Stops, and destroys a device still held (announcing its detach to
  // whoever is still subscribed).
  ~USB() override;
  device::IBus& AsBus() override { return *this; }
};

}  // namespace usb::protocol::encode
