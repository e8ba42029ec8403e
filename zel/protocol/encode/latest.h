// Size and cursor messages must never be lost to back-pressure, yet a viewer
// that stops reading must not grow the server's memory. A message its channel
// cannot take now waits here, and a later message of the same key (the same
// kind of news) replaces the waiting one; the newer one goes to the end, so
// what finally goes out is the original order with superseded messages left
// out.
#pragma once

#include <cstdint>
#include <list>

#include "common/mux/mux.h"
#include "framework/buffer/buffer.h"
#include "framework/dispatch/registration.h"

namespace zel {
namespace protocol {
namespace encode {

class LatestOutput {
 public:
  // Past this many waiting bytes (distinct keys only add up when a viewer
  // stops reading for good) the connection is ended.
  static constexpr uint64_t MAX_WAITING_BYTES = 16ull << 20;

  explicit LatestOutput(common::mux::OutputStream& channel, uint64_t maxWaiting = MAX_WAITING_BYTES);

  // Sends m at once when nothing waits and the channel takes it; otherwise
  // keeps it in place of any waiting message of the same key.
  void Write(uint64_t key, const buffer::Buffer& m);
  // Sends what waits, oldest first, while the channel takes it; true when
  // nothing waits any more.
  bool Flush();

  bool Empty() const { return m_waiting.empty(); }
  size_t Waiting() const { return m_waiting.size(); }
  uint64_t WaitingBytes() const { return m_bytes; }

 private:
  LatestOutput(const LatestOutput&) = delete;
  LatestOutput& operator=(const LatestOutput&) = delete;
  struct Message {
    Message(uint64_t k, const buffer::Buffer& m) : key(k), bytes(m) {}
    uint64_t key;
    buffer::HeapBuffer bytes;
  };
  bool TrySend(const buffer::Buffer& m);

  common::mux::OutputStream& m_channel;
  std::list<Message> m_waiting;
  uint64_t m_bytes = 0;
  uint64_t m_maxWaiting;
  dispatch::Registration m_ready;
};

}  // namespace encode
}  // namespace protocol
}  // namespace zel
