// The clipboard of a session: the protocol endpoint on the clipboard channel
// and the X selection bridge, attached to each other once.
#pragma once

#include <memory>

#include "clipboard/clipboard.h"

namespace clipboard {
namespace protocol {
namespace common {
class Clipboard;
}
}  // namespace protocol
namespace x11 {
namespace common {
class Clipboard;
}
}  // namespace x11
}  // namespace clipboard
namespace common {
namespace x11 {
class XDisplayBase;
}
}  // namespace common
namespace stream {
class WaitableIOStream;
}
namespace waitable {
class IWaitable;
}

namespace zelutils {
namespace server {
namespace xdamage {

class ClipboardService {
 public:
  // The stream is the channel behind a queue that never blocks; it and the
  // display outlive the service.
  ClipboardService(common::x11::XDisplayBase& display, stream::WaitableIOStream* stream,
                   const clipboard::Config& config);
  // The bridge lets the endpoint go first.
  ~ClipboardService();

  // Set once the endpoint ended (a malformed message or the end of its input).
  waitable::IWaitable& Ended();

 private:
  ClipboardService(const ClipboardService&) = delete;
  ClipboardService& operator=(const ClipboardService&) = delete;

  std::unique_ptr<clipboard::protocol::common::Clipboard> m_pEndpoint;
  std::unique_ptr<clipboard::x11::common::Clipboard> m_pBridge;
};

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
