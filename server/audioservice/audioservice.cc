/*
 * Bridges a session's audio channel to a local TCP endpoint through a proxy, and falls back to
 * draining the channel when there is no relay. Connect builds the chain connection, packet stream,
 * proxy; a network failure there, or either direction stopping later, leads to Release, which
 * takes the chain down and starts the discard.
 */
#include "server/audioservice/audioservice.h"

#include "common/stream/packetized/packetized.h"
#include "framework/exception/exception.h"
#include "framework/io/proxy.h"
#include "framework/logging/processlogfile.h"
#include "framework/network/network.h"
#include "framework/stream/stream.h"
#include "runtime/qel.h"
#include "server/drain/discard.h"

namespace zelutils {
namespace server {
namespace xdamage {

namespace {
typedef logging::ProcessLogFile Log;
const char* const CATEGORY = "zelutils.server.xdamage.VantleClient";
const char* const SERVICE_CATEGORY = "zelutils.server.xdamage.AudioService";
}  // namespace

// m_pDiscard is made before Connect because both catch blocks call Release, which dereferences it.
AudioService::AudioService(unsigned short port, stream::WaitableIOStream* channel) : m_pStream(channel) {
  QEL_ASSERT_MSG(m_pStream != nullptr, "pStream != nullptr");
  m_pDiscard.reset(new Discard(m_pStream->WaitableInput()));
  try {
    Connect(port);
  } catch (const network::Exception& e) {
    Log::Warning(CATEGORY, "Failed to start AudioService: port %d, network exception: 0x%x", int(port),
                 unsigned(e.GetCode()));
    Release();
  } catch (const network::NameResolutionException& e) {
    Log::Warning(CATEGORY, "Failed to start AudioService: port %d, network exception: 0x%x", int(port),
                 unsigned(e.GetCode()));
    Release();
  }
}

// Does not go through Release, since that would start the discard on a channel being given up.
AudioService::~AudioService() {
  m_upStopped.Remove();
  m_downStopped.Remove();
  m_pProxy.reset();
  m_pPackets.reset();
  m_pConnection.reset();
  m_pDiscard.reset();
}

void AudioService::Connect(unsigned short port) {
  network::tcp::Resolver::AddressList addresses =
      network::tcp::Resolver::FromHostname("127.0.0.1", port, network::Address::Protocol::IPV4);
  if (addresses.empty()) throw network::NameResolutionException();
  // Local port 0 lets the system pick a free one.
  m_pConnection.reset(new network::Connection(
      network::tcp::ipv4::Binding(network::tcp::Address(network::Address::Protocol::IPV4, 0), true, false),
      addresses.front()));
  network::SocketBase& socket = m_pConnection->GetBinding().GetSocket();
  socket.SetBlocking(false);
  m_pPackets.reset(new stream::packetized::Stream(m_pConnection->GetStream()));
  m_pProxy.reset(new io::Proxy(*m_pPackets, *m_pStream, true, AUDIO_RELAY_BUFFER_SIZE, false));
  // Sends small audio packets at once instead of letting TCP gather them.
  socket.SetNoDelay(true);
  // Either direction ending takes down both.
  m_upStopped.AddOnce(m_pProxy->Up2Down(), [this] { OnRelayStopped(); });
  m_downStopped.AddOnce(m_pProxy->Down2Up(), [this] { OnRelayStopped(); });
}

void AudioService::OnRelayStopped() {
  Log::Info(SERVICE_CATEGORY, "audio endpoint gone: the session goes on without audio");
  Release();
}

// The proxy refers to the packet stream, which refers to the connection's stream, so they go in
// that order. The discard starts last, once the proxy no longer reads the channel.
void AudioService::Release() {
  m_upStopped.Remove();
  m_downStopped.Remove();
  m_pProxy.reset();
  m_pPackets.reset();
  m_pConnection.reset();
  m_pDiscard->Start();
}

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
