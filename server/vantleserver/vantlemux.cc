/*
 * Opens a session's six service channels, each under its fixed number, on one multiplexer built
 * over the caller's stream.
 */
#include "server/vantleserver/vantlemux.h"

#include "common/mux/mux.h"

namespace zelutils {

VantleMux::VantleMux(stream::WaitableIOStream& stream) : m_stream(stream) {
  m_pMux.reset(new common::mux::Mux(m_stream));
  m_pKeyboard.reset(new common::mux::Stream(*m_pMux, CHANNEL_KEYBOARD));
  m_pPointer.reset(new common::mux::Stream(*m_pMux, CHANNEL_POINTER));
  m_pClipboard.reset(new common::mux::Stream(*m_pMux, CHANNEL_CLIPBOARD));
  m_pAudio.reset(new common::mux::Stream(*m_pMux, CHANNEL_AUDIO));
  m_pMultiMonitor.reset(new common::mux::Stream(*m_pMux, CHANNEL_MULTIMONITOR));
  m_pUSB.reset(new common::mux::Stream(*m_pMux, CHANNEL_USB));
}

VantleMux::~VantleMux() {
  // Every channel was built on *m_pMux, so the multiplexer may go only once none of them is left.
  m_pUSB.reset();
  m_pMultiMonitor.reset();
  m_pAudio.reset();
  m_pClipboard.reset();
  m_pPointer.reset();
  m_pKeyboard.reset();
  m_pMux.reset();
}

}  // namespace zelutils
