// The pointer of a session or of the per-port mode: the viewer's pointer
// events from a channel or from the stand-alone pointer server, injected
// into the X server by one X back end (which attaches itself).
#pragma once

#include <memory>

namespace common {
namespace x11 {
class XDisplayBase;
}
}  // namespace common
namespace pointer {
namespace network {
namespace server {
class Server;
}
}  // namespace network
namespace protocol {
namespace encode {
class Pointer;
}
}  // namespace protocol
namespace x11 {
namespace server {
class Pointer;
}
}  // namespace x11
}  // namespace pointer
namespace stream {
class WaitableIOStream;
}
namespace waitable {
class IWaitable;
}

namespace zelutils {
namespace server {
namespace xdamage {

extern const char* const POINTER_CATEGORY;  // "zelutils.server.xdamage.PointerService"

class PointerService {
 public:
  // Over the channel; without one the stand-alone server listens at port.
  PointerService(common::x11::XDisplayBase& display, unsigned short port, stream::WaitableIOStream* channel);
  // The back end first (it detaches itself), then the decoder or server.
  ~PointerService();

  // Set once the viewer's input ended; null for the stand-alone server.
  waitable::IWaitable* Ended();
  pointer::network::server::Server* GetServer() { return m_pServer.get(); }

 private:
  PointerService(const PointerService&) = delete;
  PointerService& operator=(const PointerService&) = delete;

  std::unique_ptr<pointer::network::server::Server> m_pServer;
  std::unique_ptr<pointer::protocol::encode::Pointer> m_pDecoder;
  std::unique_ptr<pointer::x11::server::Pointer> m_pBackEnd;
};

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
