/*
 * Builds a chain from one source of key events to the X back end. The source is either a decoder,
 * on a message channel or on packets cut from a byte stream, or a listening server; a constructor
 * creates just one of the two and Start connects it. Each link holds a reference to the one before
 * it, so they are built from the source onwards and released from the back end backwards.
 */
#include "server/inputservice/keyboardservice.h"

#include "common/stream/packetized/packetized.h"
#include "framework/logging/processlogfile.h"
#include "keyboard/network/server/server.h"
#include "keyboard/protocol/encode/keyboard.h"
#include "keyboard/x11/server/keyboard.h"

namespace zelutils {
namespace server {
namespace xdamage {

namespace {
const char* const CATEGORY = "zelutils.server.xdamage.KeyboardService";
}

// A null channel is what selects the server, which then listens on port; with a channel, port is
// not used.
KeyboardService::KeyboardService(common::x11::XDisplayBase& display, unsigned short port, bool universal,
                                 const char* rulesPath, stream::WaitableIOStream* channel) {
  if (channel) {
    m_pDecoder.reset(new keyboard::protocol::encode::Keyboard(*channel));
  } else {
    m_pServer.reset(new keyboard::network::server::Server(port, 10));
    logging::ProcessLogFile::Info(CATEGORY, "listening on port %d", int(m_pServer->GetPort()));
  }
  Start(display, universal, rulesPath);
}

KeyboardService::KeyboardService(common::x11::XDisplayBase& display, bool universal, const char* rulesPath,
                                 stream::WaitableIOStream& bytes) {
  // Packets are bounded by the largest keyboard message before anything is
  // allocated for them.
  m_pPackets.reset(new stream::packetized::InputStream(
      bytes.WaitableInput(), stream::packetized::DEFAULT_INPUT_CAPACITY, keyboard::protocol::MAX_MESSAGE_SIZE));
  // Joins packet-wise input to the unchanged output of bytes. Both ends belong to the caller's
  // stream, so it has to outlive this service.
  m_pPacketStream.reset(new stream::WaitableIOStream(*m_pPackets, bytes.WaitableOutput()));
  m_pDecoder.reset(new keyboard::protocol::encode::Keyboard(*m_pPacketStream));
  logging::ProcessLogFile::Info(CATEGORY, "Keyboard active on proxy");
  Start(display, universal, rulesPath);
}

// Nothing may go before its user: the back end reads the decoder or server, the decoder reads
// m_pPacketStream, and that reads m_pPackets. Links a constructor did not create are null and
// their reset does nothing.
KeyboardService::~KeyboardService() {
  m_pBackEnd.reset();
  m_pServer.reset();
  m_pDecoder.reset();
  m_pPacketStream.reset();
  m_pPackets.reset();
}

// Runs last in both constructors, since it needs m_pDecoder or m_pServer to be set already.
void KeyboardService::Start(common::x11::XDisplayBase& display, bool universal, const char* rulesPath) {
  keyboard::IKeyboard* source = m_pServer.get();
  if (m_pDecoder) {
    m_pDecoder->EnableEvents();
    source = m_pDecoder.get();
  }
  // Property, attachment and keymap: the back end's constructor does each once.
  m_pBackEnd.reset(new keyboard::x11::server::Keyboard(*source, display, universal, rulesPath));
}

waitable::IWaitable* KeyboardService::Ended() { return m_pDecoder ? &m_pDecoder->Ended() : nullptr; }

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
