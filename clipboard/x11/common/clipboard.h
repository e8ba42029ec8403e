// The bridge between the viewer's clipboard, reached through the protocol
// endpoint (its peer), and the X selections PRIMARY and CLIPBOARD. It
// announces X owners to the viewer and fetches their targets and data when
// the viewer asks; and it owns both selections while the viewer owns a
// clipboard, answering each X requestor once the viewer answered it.
//
// Everything from outside is bounded: the replies waiting for the viewer (a
// full queue or a viewer that never answers gets the requestor an empty
// answer), the data a viewer or an X owner announces, and the names either
// offers. The X side lives in the .cc file; this header stays free of Xlib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "clipboard/clipboard.h"
#include "common/graphics/graphics.h"

namespace common {
namespace x11 {
class XDisplayBase;
}  // namespace x11
}  // namespace common

namespace clipboard {
namespace x11 {
namespace common {

class Clipboard {
 public:
  static const ::common::graphics::Point HIDDEN_WINDOW_OFFSET;
  static const ::common::graphics::Extent HIDDEN_WINDOW_SIZE;
  // Receives empty appends, whose notification carries a fresh server time.
  static constexpr char VANTLE_TIMESTAMP_PROP[] = "VANTLE_TIMESTAMP_PROP";
  // X requests waiting for the viewer's answer; one more is refused at once.
  static constexpr size_t MAX_PENDING_REPLIES = 64;
  // A request the viewer has not answered (or sent no data for) this long
  // gets the requestor an empty answer.
  static constexpr uint64_t REPLY_TIMEOUT_NS = 15ull * 1000000000ull;
  // The most data taken from an X owner: one answer to the viewer is one
  // message, and it must fit one packet of the channel.
  static const uint64_t MAX_OWNER_DATA_SIZE;

  // Creates the hidden window and watches the selections' owners; the bridge
  // handles X events only once attached. The display must outlive it.
  Clipboard(::common::x11::XDisplayBase& display, const Config& config);
  // The owner detaches the bridge first.
  ~Clipboard();

  // Becomes the peer's listener and an event handler of the display.
  void AttachSubClipboard(IClipboard* peer);
  void DetachSubClipboard();

 private:
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;
  class Bridge;
  std::unique_ptr<Bridge> m_pBridge;
};

}  // namespace common
}  // namespace x11
}  // namespace clipboard
