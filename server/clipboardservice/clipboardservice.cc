/*
 * Builds the channel endpoint first and the X bridge second, then gives the bridge a raw pointer
 * to the endpoint. Both stay owned here, so teardown has to undo that link before it frees either
 * one.
 */
#include "server/clipboardservice/clipboardservice.h"

#include "clipboard/protocol/common/clipboard.h"
#include "clipboard/x11/common/clipboard.h"
#include "runtime/qel.h"

namespace zelutils {
namespace server {
namespace xdamage {

ClipboardService::ClipboardService(common::x11::XDisplayBase& display, stream::WaitableIOStream* stream,
                                   const clipboard::Config& config) {
  QEL_ASSERT_MSG(stream != nullptr, "pStream != nullptr");
  m_pEndpoint.reset(new clipboard::protocol::common::Clipboard(*stream));
  m_pEndpoint->EnableEvents();
  m_pBridge.reset(new clipboard::x11::common::Clipboard(display, config));
  m_pBridge->AttachSubClipboard(m_pEndpoint.get());
}

ClipboardService::~ClipboardService() {
  m_pBridge->DetachSubClipboard();
  m_pBridge.reset();
  m_pEndpoint.reset();
}

// Belongs to the endpoint, so it must not be used after this service is gone.
waitable::IWaitable& ClipboardService::Ended() { return m_pEndpoint->Ended(); }

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
