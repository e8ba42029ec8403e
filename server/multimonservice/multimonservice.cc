/*
 * Feeds monitor layouts decoded from the viewer's channel to a RandR back end picked by the kind
 * of X server. All the work is in the constructor: decoder first, then the back end that refers to
 * it. Afterwards the object only keeps the two alive and releases them in the opposite order.
 */
#include "server/multimonservice/multimonservice.h"

#include "framework/exception/exception.h"
#include "framework/logging/processlogfile.h"
#include "multimon/protocol/encode/multimonitor.h"
#include "multimon/x11/server/multimonitor.h"
#include "multimon/x11/server/xdummy.h"
#include "runtime/qel.h"

namespace zelutils {
namespace server {
namespace xdamage {

namespace {
typedef logging::ProcessLogFile Log;
const char* const CATEGORY = "zelutils.server.xdamage.MultiMonitorService";
// Read every per-monitor addition the viewer sends.
const uint32_t ALL_ADDITIONS = 0xFFFFFFFF;
}  // namespace

MultiMonitorService::MultiMonitorService(common::x11::XDisplayBase& display, stream::WaitableIOStream* channel,
                                         std::string dpiProgram, XRANDR_TYPE kind)
    : m_dpiProgram(std::move(dpiProgram)) {
  // A channel is required, as there is no stand-alone server to fall back on here; the next line
  // dereferences it.
  QEL_ASSERT_MSG(channel != nullptr, "pProxyStream != nullptr");
  m_pDecoder.reset(new multimon::protocol::encode::MultiMonitor(*channel, ALL_ADDITIONS));
  Log::Info(CATEGORY, "MultiMonitor active");
  m_pDecoder->EnableEvents();
  switch (kind) {
    case XRANDR_XVFB:
      Log::DebugVerbose(CATEGORY, "X randr type is single crtc");
      m_pBackEnd.reset(new multimon::x11::server::MultiMonitor(*m_pDecoder, display, m_dpiProgram));
      break;
    case XRANDR_XDUMMY:
      Log::DebugVerbose(CATEGORY, "X randr type is multi crtc");
      // Held through the same MultiMonitor pointer as the single-CRTC back end, so the rest of the
      // class need not know which one runs.
      m_pBackEnd.reset(new multimon::x11::server::XDummy(*m_pDecoder, display, m_dpiProgram));
      break;
    default:
      Log::DebugVerbose(CATEGORY, "Xrandr type is unknown - %d", int(kind));
      // The destructor does not run when a constructor throws; the decoder made above is released
      // by its unique_ptr member.
      throw exception::MessageException("Unsupported X randr type");
  }
}

MultiMonitorService::~MultiMonitorService() {
  m_pBackEnd.reset();
  m_pDecoder.reset();
}

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
