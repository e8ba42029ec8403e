// The keyboard of a session or of the per-port mode: the viewer's key events
// from a channel, from packets on a byte stream, or from the stand-alone
// keyboard server, injected into the X server by one X back end (which does
// every step of attaching itself, once).
#pragma once

#include <memory>

namespace common {
namespace x11 {
class XDisplayBase;
}
}  // namespace common
namespace keyboard {
namespace network {
namespace server {
class Server;
}
}  // namespace network
namespace protocol {
namespace encode {
class Keyboard;
}
}  // namespace protocol
namespace x11 {
namespace server {
class Keyboard;
}
}  // namespace x11
}  // namespace keyboard
namespace stream {
class WaitableIOStream;
namespace packetized {
class InputStream;
}
}  // namespace stream
namespace waitable {
class IWaitable;
}

namespace zelutils {
namespace server {
namespace xdamage {

class KeyboardService {
 public:
  // Over the channel, a message stream; without one the stand-alone server
  // listens at port.
  KeyboardService(common::x11::XDisplayBase& display, unsigned short port, bool universal, const char* rulesPath,
                  stream::WaitableIOStream* channel);
  // Over a byte stream read as packets (descriptor 0 in the per-port mode).
  KeyboardService(common::x11::XDisplayBase& display, bool universal, const char* rulesPath,
                  stream::WaitableIOStream& bytes);
  // The back end first (it detaches and clears its property), then the rest.
  ~KeyboardService();

  // Set once the viewer's input ended (malformed, end marker, stream gone);
  // null for the stand-alone server, whose connections end on their own.
  waitable::IWaitable* Ended();
  keyboard::protocol::encode::Keyboard* GetDecoder() { return m_pDecoder.get(); }
  keyboard::network::server::Server* GetServer() { return m_pServer.get(); }

 private:
  KeyboardService(const KeyboardService&) = delete;
  KeyboardService& operator=(const KeyboardService&) = delete;
  // Reads the decoder, if any, else the server, through the back end.
  void Start(common::x11::XDisplayBase& display, bool universal, const char* rulesPath);

  std::unique_ptr<stream::packetized::InputStream> m_pPackets;
  std::unique_ptr<stream::WaitableIOStream> m_pPacketStream;
  std::unique_ptr<keyboard::protocol::encode::Keyboard> m_pDecoder;
  std::unique_ptr<keyboard::network::server::Server> m_pServer;
  std::unique_ptr<keyboard::x11::server::Keyboard> m_pBackEnd;
};

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
