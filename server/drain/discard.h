// Reads and drops every message of a channel that has no service running on
// it, so the channel's queue never fills and holds up the session's other
// channels behind it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "framework/buffer/bytequeue.h"
#include "framework/dispatch/registration.h"

namespace stream {
class IWaitableInputStream;
}

namespace zelutils {
namespace server {
namespace xdamage {

class Discard {
 public:
  // Not reading until Start. The input outlives this.
  explicit Discard(stream::IWaitableInputStream& input);

  // Idempotent both.
  void Start();
  void Stop();
  bool IsRunning() const { return m_read.Present(); }
  uint64_t Dropped() const { return m_dropped; }

  // Drops what is there now (a bounded number of messages).
  void OnData();

 private:
  Discard(const Discard&) = delete;
  Discard& operator=(const Discard&) = delete;
  // False when nothing was there or reading stopped.
  bool DropOne();

  stream::IWaitableInputStream& m_input;
  // Small messages land here; a larger one only for as long as its read.
  buffer::ByteQueue m_buffer;
  uint64_t m_dropped = 0;
  dispatch::Registration m_read;
};

// The drains of every channel an owner runs no service on: each starts as
// it is added, and all stop, the last added first, on Clear or destruction.
class Discards {
 public:
  Discards() = default;
  ~Discards() { Clear(); }

  // The input outlives this.
  void Add(stream::IWaitableInputStream& input);
  void Clear();

 private:
  Discards(const Discards&) = delete;
  Discards& operator=(const Discards&) = delete;
  std::vector<std::unique_ptr<Discard>> m_discards;
};

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
