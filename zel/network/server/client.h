// One viewer of the network display server: its connection, optionally in
// the stand-alone TLS stream, a channel multiplexer and a display-protocol
// encoder, presented as a display. The socket is tuned so the kernel keeps
// little unsent (TCP_NOTSENT_LOWAT and SO_SNDBUF, 128 KiB by default) and
// the multiplexer's own backlog, which readiness follows, reflects the real
// network delay; TCP_NODELAY sends each primitive at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/mux/mux.h"
#include "framework/dispatch/registration.h"
#include "framework/network/connection.h"
#include "zel/protocol/encode/display.h"
#include "zel/sizemanager/sizemanager.h"
#include "zel/zel/display.h"

namespace ssl {
namespace stream {
class WaitableServerStream;
}  // namespace stream
}  // namespace ssl

namespace zel {
namespace network {
namespace server {

// The environment variables a client reads when it is built.
constexpr const char* SEND_BUFFER_SIZE_VARIABLE = "ZEL_NETWORK_SERVER_CLIENT_SEND_BUFFER_SIZE";
constexpr const char* BLOCKING_VARIABLE = "ZEL_NETWORK_BLOCKING";
constexpr int DEFAULT_SEND_BUFFER_SIZE = 131072;

// The connection's one-way latency: half the kernel's smoothed round trip.
class ConnectionInfo final : public protocol::encode::IStreamInfo {
 public:
  explicit ConnectionInfo(const ::network::SocketBase& socket) : m_socket(socket) {}
  // 0 when the kernel cannot say.
  uint64_t Latency() override;
  static uint64_t FromRoundTrip(uint32_t microseconds) { return uint64_t(microseconds) * 1000 / 2; }

 private:
  ::network::SocketBase m_socket;
};

class Client final : public IDisplay, public zel::DisplaySurface, public ISizeManager::ISizeNotify {
 public:
  typedef std::function<void(Client&)> Disconnected;

  // Takes the connection (its socket non-blocking) and, with TLS, its stream
  // after a finished handshake. disconnected runs once the connection has
  // ended (closed, failed, or ended by the viewer's messages), as the
  // client's last step; the client must not be destroyed inside it.
  // network::Exception when the socket cannot be set up,
  // exception::RCException when the loop cannot wait for it.
  Client(::network::Connection&& connection, std::unique_ptr<ssl::stream::WaitableServerStream> tls,
         Disconnected disconnected);
  ~Client();

  ISurface* Create(const common::graphics::Extent&) override { return nullptr; }
  void Destroy(ISurface*) override {}
  IDisplaySurface& AsDisplaySurface() override { return *this; }
  IAction& AsAction() override { return m_encoder.AsAction(); }

  void Attach(IDisplaySurface::INotify&) override {}
  void Detach(IDisplaySurface::INotify&) override {}
  void CursorDefine(CursorId id, const cursor::Animation& shape) override;
  void CursorSet(CursorId id) override;
  ISizeManager& AsSizeManager() override { return m_sizes; }

  void Render(IAction::Id id, const ZEL& primitive) override;
  int64_t TimeToReady() override;
  waitable::WaitObject AsWaitObject() override;

  // The viewer's size requests, passed to whoever listens to this client.
  void OnResizeEvent(common::graphics::Extent size) override { m_sizes.NotifyResize(size); }

  ::network::Connection& GetConnection() { return m_connection; }
  bool IsBlocking() const { return m_blocking; }
  bool IsEnded() const { return m_mux.IsEnded(); }

 private:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  class Sizes final : public zel::SizeManager {
   public:
    explicit Sizes(Client& owner) : m_owner(owner) {}
    void SurfaceResize(common::graphics::Extent size) override;

   private:
    Client& m_owner;
  };

  // Blocking mode, send buffer and no-delay, from the environment.
  void TuneSocket();
  void OnEnded();

  ::network::Connection m_connection;
  ConnectionInfo m_info;
  Disconnected m_disconnected;
  std::unique_ptr<ssl::stream::WaitableServerStream> m_tls;
  common::mux::Mux m_mux;
  protocol::encode::Display m_encoder;
  Sizes m_sizes;
  bool m_blocking = false;
  dispatch::Registration m_ended;
};

}  // namespace server
}  // namespace network
}  // namespace zel
