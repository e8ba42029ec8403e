// The connection to the redirection peer as its two readers share it: the
// bus while no device exists, the device's request engine while one does.
// One receive queue holds the bytes read and not yet consumed, so what one
// reader leaves behind is where the other starts; one output queue keeps
// every message whole on the wire. The relay keeps no message boundaries, so
// readers take whole messages only: before the handshake an init response of
// 16 bytes, after it a 12-byte header and the body it declares. A body above
// the cap ends the peer before anything grows for it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "framework/buffer/bytequeue.h"
#include "framework/io/outputqueue.h"
#include "framework/stream/stream.h"
#include "usb/interface/interface.h"
#include "usb/protocol/parse.h"

namespace usb::protocol::encode {

// The largest body a message from the peer may declare: the largest transfer
// and room for the result fields around it.
constexpr uint64_t MAX_MESSAGE_BODY = MAX_TRANSFER_LENGTH + (uint64_t(64) << 10);
// What may wait for a peer that does not read, before it is given up.
constexpr uint64_t MAX_QUEUED_OUTPUT = 4 * MAX_MESSAGE_BODY;

class Link {
 public:
  enum class Frame { INCOMPLETE, COMPLETE, TOO_LARGE };
  enum class ReadResult { READ, NOTHING, END_OF_STREAM, ENDED };

  // The stream is not owned and must outlive the link.
  explicit Link(stream::WaitableIOStream& stream);

  stream::IWaitableInputStream& Input() const { return m_stream.WaitableInput(); }
  buffer::ByteQueue& Received() { return m_received; }

  // After the handshake every message has a header.
  void SetFramed() { m_framed = true; }
  bool IsFramed() const { return m_framed; }
  // The message at the front of the received bytes and its whole size: the
  // size is known once its header is there (before that, the header's size).
  Frame Front(uint64_t& size) const;
  // True with its size when the front message is whole; a front that is
  // TOO_LARGE ends the link, saying what it declared.
  bool Next(uint64_t& size);

  // One read, with room first for the rest of the message at the front and
  // at least minRoom bytes. END_OF_STREAM: the peer closed (or reset) the
  // connection; ENDED: the link ended itself (a message past the cap).
  ReadResult Read(uint64_t minRoom, uint64_t& count);
  // Drops n received bytes from the front.
  void Consume(uint64_t n);

  // One whole message of size bytes, serialised by write(p) into place. A
  // message the output cannot take ends the link; false then.
  template <class F>
  bool Send(uint64_t size, F&& write) {
    if (m_ended) return false;
    if (m_output.Send(size, std::forward<F>(write))) return !m_ended;
    End("usb.protocol.encode", "The peer does not read: " + std::to_string(m_output.Queued()) + " bytes wait for it, " +
                                   std::to_string(size) + " more refused");
    return false;
  }

  // Ends the peer for good: logs why at Error on the category, drops the
  // output and tells the current reader (once).
  void End(const char* category, const std::string& why);
  // End for a whole message that did not parse: what it was, then the
  // parser's reason (a body short of its fields has none of its own).
  void EndMalformed(const char* category, const std::string& what, const ParseStatus& status);
  bool IsEnded() const { return m_ended; }
  // Who is told when the link ends; the reader in charge sets itself.
  void SetOnEnded(std::function<void()> onEnded) { m_onEnded = std::move(onEnded); }

 private:
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  bool Grow(uint64_t n);
  void RefuseFront();

  stream::WaitableIOStream& m_stream;
  buffer::ByteQueue m_received;
  io::OutputQueue m_output;
  bool m_framed = false;
  bool m_ended = false;
  std::function<void()> m_onEnded;
};

}  // namespace usb::protocol::encode
