// The USB relay of one session: listens on a loopback port of its own,
// counting down from the first port while ports are taken, publishes the port
// in the root-window property "_VantleTUSBProxyPort", and relays the bytes of
// one local connection (the USB-redirection server) to and from the session's
// USB channel unchanged: each read from the connection becomes one channel
// message, each channel message is written to it as it is.
//
// One local connection at a time, so the channel is never split between two
// peers; it is let go as soon as either side of it ends. While none is
// relayed the channel's messages are dropped, so they never hold up the
// session's other channels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "framework/dispatch/registration.h"
#include "framework/waitable/waitable.h"
#include "server/drain/discard.h"

namespace common {
namespace tcp {
class AcceptLoop;
}
namespace x11 {
class XDisplayBase;
}
}  // namespace common
namespace io {
class Proxy;
}
namespace network {
class Connection;
}
namespace stream {
class WaitableIOStream;
}
namespace transport {
namespace tcp {
class Connection;
}
}  // namespace transport

namespace zelutils {
namespace server {
namespace xdamage {

extern const char* const PROPERTY_VANTLE_PORT;  // "_VantleTUSBProxyPort"

// The countdown stops here: lower ports belong to system services.
constexpr uint16_t TUSB_LOWEST_PORT = 1024;
constexpr uint64_t TUSB_RELAY_BUFFER_SIZE = 307200;

class TUSBClient final : public waitable::IWaitable {
 public:
  typedef std::function<void(TUSBClient*)> FnDisconnectNotify;

  // Relays from now on; notify runs once either direction has stopped.
  TUSBClient(network::Connection&& connection, stream::WaitableIOStream* channel, const FnDisconnectNotify& notify);
  ~TUSBClient();

  // Ready once both directions have stopped.
  waitable::WaitObject AsWaitObject() override;
  void OnEOS();

 private:
  TUSBClient(const TUSBClient&) = delete;
  TUSBClient& operator=(const TUSBClient&) = delete;

  std::unique_ptr<transport::tcp::Connection> m_pConnection;
  std::unique_ptr<io::Proxy> m_pProxy;
  FnDisconnectNotify m_notify;
  dispatch::Registration m_upStopped;
  dispatch::Registration m_downStopped;
};

class TUSBService {
 public:
  // Listens, publishes the port and starts accepting. No free port from the
  // first down to TUSB_LOWEST_PORT: an Error line, and the session runs
  // without the relay (nothing published, the channel drained).
  TUSBService(common::x11::XDisplayBase& display, stream::WaitableIOStream* channel, unsigned short firstPort,
              unsigned long backlog);
  // Lets the relayed connection go, stops listening and removes the property
  // when it still names this relay's port.
  ~TUSBService();

  bool IsListening() const { return m_pAccept != nullptr; }
  uint16_t GetPort() const { return m_port; }
  bool IsRelaying() const { return m_pClient != nullptr; }

  void OnConnected(network::Connection&& connection);
  void OnEOS(TUSBClient* client);

 private:
  TUSBService(const TUSBService&) = delete;
  TUSBService& operator=(const TUSBService&) = delete;

  bool Listen(unsigned short firstPort, unsigned long backlog);
  void PublishPort();
  void RemovePort();

  common::x11::XDisplayBase& m_display;
  stream::WaitableIOStream* m_pStream;
  uint16_t m_port = 0;
  std::unique_ptr<common::tcp::AcceptLoop> m_pAccept;
  std::unique_ptr<TUSBClient> m_pClient;
  std::unique_ptr<Discard> m_pDiscard;
};

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
