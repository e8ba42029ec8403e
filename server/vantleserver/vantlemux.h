// The channel layout of a session: one multiplexer over the session's stream
// with the service channels opened on it (the display encoder opens its own
// channels 1 to 5 on the multiplexer). Packets for channels not opened are
// dropped by the multiplexer.
#pragma once

#include <cstdint>
#include <memory>

namespace common {
namespace mux {
class Mux;
class Stream;
}  // namespace mux
}  // namespace common
namespace stream {
class WaitableIOStream;
}

namespace zelutils {

enum Channel : uint8_t {
  CHANNEL_KEYBOARD = 10,
  CHANNEL_POINTER = 11,
  CHANNEL_CLIPBOARD = 12,
  CHANNEL_AUDIO = 13,
  CHANNEL_MULTIMONITOR = 15,
  CHANNEL_USB = 16,
};

class VantleMux {
 public:
  // Starts reading the stream at once; the stream outlives this.
  explicit VantleMux(stream::WaitableIOStream& stream);
  // The channels in the reverse order of opening, then the multiplexer.
  virtual ~VantleMux();

  common::mux::Mux& GetMux() { return *m_pMux; }
  common::mux::Stream& GetKeyboard() { return *m_pKeyboard; }
  common::mux::Stream& GetPointer() { return *m_pPointer; }
  common::mux::Stream& GetClipboard() { return *m_pClipboard; }
  common::mux::Stream& GetAudio() { return *m_pAudio; }
  common::mux::Stream& GetMultiMonitor() { return *m_pMultiMonitor; }
  common::mux::Stream& GetUSB() { return *m_pUSB; }

 private:
  VantleMux(const VantleMux&) = delete;
  VantleMux& operator=(const VantleMux&) = delete;

  stream::WaitableIOStream& m_stream;
  std::unique_ptr<common::mux::Mux> m_pMux;
  std::unique_ptr<common::mux::Stream> m_pKeyboard;
  std::unique_ptr<common::mux::Stream> m_pPointer;
  std::unique_ptr<common::mux::Stream> m_pClipboard;
  std::unique_ptr<common::mux::Stream> m_pAudio;
  std::unique_ptr<common::mux::Stream> m_pMultiMonitor;
  std::unique_ptr<common::mux::Stream> m_pUSB;
};

}  // namespace zelutils
