// The audio relay of one session: a TCP connection to the local audio
// endpoint (127.0.0.1 at the configured port), made when the session starts,
// on which each message of the audio channel travels as one length-prefixed
// packet, and each packet from the endpoint becomes one channel message.
//
// An endpoint that cannot be reached, or that goes away later, leaves the
// session running without audio; the channel's messages are then dropped.
// Reading the endpoint pauses while the viewer's side holds a full queue
// (the owner's queued stream refuses above its high-water mark).
#pragma once

#include <cstdint>
#include <memory>

#include "framework/dispatch/registration.h"

namespace io {
class Proxy;
}
namespace network {
class Connection;
}
namespace stream {
class WaitableIOStream;
namespace packetized {
class Stream;
}
}  // namespace stream

namespace zelutils {
namespace server {
namespace xdamage {

class Discard;

constexpr uint64_t AUDIO_RELAY_BUFFER_SIZE = 307200;

class AudioService {
 public:
  // Connects at once, blocking the loop for the connect. A failure is logged
  // as a Warning and leaves the service without a relay.
  AudioService(unsigned short port, stream::WaitableIOStream* channel);
  ~AudioService();

  bool IsRelaying() const { return m_pProxy != nullptr; }

 private:
  AudioService(const AudioService&) = delete;
  AudioService& operator=(const AudioService&) = delete;

  void Connect(unsigned short port);
  void OnRelayStopped();
  void Release();

  stream::WaitableIOStream* m_pStream;
  std::unique_ptr<network::Connection> m_pConnection;
  std::unique_ptr<stream::packetized::Stream> m_pPackets;
  std::unique_ptr<io::Proxy> m_pProxy;
  std::unique_ptr<Discard> m_pDiscard;
  dispatch::Registration m_upStopped;
  dispatch::Registration m_downStopped;
};

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
