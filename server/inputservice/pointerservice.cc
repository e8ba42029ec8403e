/*
 * Connects one source of pointer events, a decoder on the viewer's channel or a listening server,
 * to the X back end that consumes them. The constructor's channel argument settles which source
 * exists for the object's whole life, and Ended depends on that same choice.
 */
#include "server/inputservice/pointerservice.h"

#include "framework/logging/processlogfile.h"
#include "pointer/network/server/server.h"
#include "pointer/protocol/encode/pointer.h"
#include "pointer/x11/server/pointer.h"

namespace zelutils {
namespace server {
namespace xdamage {

const char* const POINTER_CATEGORY = "zelutils.server.xdamage.PointerService";

PointerService::PointerService(common::x11::XDisplayBase& display, unsigned short port,
                               stream::WaitableIOStream* channel) {
  pointer::IPointer* source;
  if (channel) {
    m_pDecoder.reset(new pointer::protocol::encode::Pointer(*channel));
    m_pDecoder->EnableEvents();
    source = m_pDecoder.get();
  } else {
    m_pServer.reset(new pointer::network::server::Server(port, 10));
    logging::ProcessLogFile::Info(POINTER_CATEGORY, "listening on port %d", int(m_pServer->GetPort()));
    source = m_pServer.get();
  }
  // The back end is given a reference to the source, not ownership, which is why the destructor
  // resets it before either source.
  m_pBackEnd.reset(new pointer::x11::server::Pointer(*source, display));
}

PointerService::~PointerService() {
  m_pBackEnd.reset();
  m_pDecoder.reset();
  m_pServer.reset();
}

// Callers must test for null before waiting on the result.
waitable::IWaitable* PointerService::Ended() { return m_pDecoder ? &m_pDecoder->Ended() : nullptr; }

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
