// The monitor layout of a session or of the per-port mode: the layout
// decoder on the multi-monitor channel and the RandR back end the X server
// kind calls for, which attaches to the decoder and initialises itself once.
#pragma once

#include <memory>
#include <string>

#include "server/entry/config.h"

namespace common {
namespace x11 {
class XDisplayBase;
}
}  // namespace common
namespace multimon {
namespace protocol {
namespace encode {
class MultiMonitor;
}
}  // namespace protocol
namespace x11 {
namespace server {
class MultiMonitor;
}
}  // namespace x11
}  // namespace multimon
namespace stream {
class WaitableIOStream;
}

namespace zelutils {
namespace server {
namespace xdamage {

class MultiMonitorService {
 public:
  // An X server kind other than xvfb or xdummy raises
  // exception::MessageException "Unsupported X randr type".
  MultiMonitorService(common::x11::XDisplayBase& display, stream::WaitableIOStream* channel, std::string dpiProgram,
                      XRANDR_TYPE kind);
  // The back end before the decoder it listens to.
  ~MultiMonitorService();

 private:
  MultiMonitorService(const MultiMonitorService&) = delete;
  MultiMonitorService& operator=(const MultiMonitorService&) = delete;

  std::string m_dpiProgram;
  std::unique_ptr<multimon::protocol::encode::MultiMonitor> m_pDecoder;
  std::unique_ptr<multimon::x11::server::MultiMonitor> m_pBackEnd;
};

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
