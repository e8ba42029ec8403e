// A queue in front of a channel for writers that must never block: each
// write is kept as one message and sent when the channel can take it.
//
// The queue is bounded. At the high-water mark of queued bytes its writable
// readiness drops, so a feeder that waits for it pauses (with refusal turned
// on, writes then raise WouldBlockException, for feeders that handle it). A
// write made below the mark is always taken, whatever its size; a writer that
// ignores the mark and pushes the queue past the hard cap ends the
// connection's output: the queue is dropped, the multiplexer's connection is
// ended when the sub-stream is a channel, and later writes are dropped. A
// viewer that stops reading cannot grow memory without bound.
#pragma once

#include <cstdint>
#include <deque>

#include "framework/buffer/buffer.h"
#include "framework/dispatch/registration.h"
#include "framework/stream/stream.h"
#include "framework/waitable/waitable.h"

namespace common {
namespace mux {
namespace queued {

constexpr uint64_t HIGH_WATER_MARK = 4ull << 20;
constexpr uint64_t HARD_CAP = 4 * HIGH_WATER_MARK;

class PacketizedOutputStream : public stream::IWaitableOutputStream {
 public:
  explicit PacketizedOutputStream(stream::IWaitableOutputStream& sub, uint64_t highWaterMark = HIGH_WATER_MARK,
                                  uint64_t hardCap = HARD_CAP);
  ~PacketizedOutputStream() override;

  // Queues a copy of m and sends what the sub-stream takes; returns m's size.
  uint64_t Write(const buffer::Buffer& m) override;
  // Ready while the queued bytes are below the high-water mark.
  waitable::WaitObject AsWaitObject() override { return m_writable.AsWaitObject(); }

  // Writes at or above the high-water mark raise WouldBlockException instead
  // of queueing (for feeders that wait and retry).
  void SetRefuseAboveHighWater(bool on) { m_refuse = on; }
  uint64_t QueuedBytes() const { return m_bytes; }
  uint64_t QueuedMessages() const { return m_queue.size(); }
  bool IsOverflowed() const { return m_overflowed; }
  bool IsEnded() const { return m_ended; }

 private:
  PacketizedOutputStream(const PacketizedOutputStream&) = delete;
  PacketizedOutputStream& operator=(const PacketizedOutputStream&) = delete;
  void OnStreamReady();
  void Drop();
  void UpdateWritable();

  stream::IWaitableOutputStream* m_pSub;
  std::deque<buffer::HeapBuffer> m_queue;
  uint64_t m_bytes = 0;
  uint64_t m_highWaterMark;
  uint64_t m_hardCap;
  bool m_refuse = false;
  bool m_overflowed = false;
  bool m_ended = false;
  waitable::FastEvent m_writable;
  dispatch::Registration m_ready;
};

// The sub-stream's input as it is, its output behind a queue.
class PacketizedStream : public stream::WaitableIOStream {
 public:
  explicit PacketizedStream(const stream::WaitableIOStream& sub) : m_output(sub.WaitableOutput()) {
    Attach(sub.WaitableInput());
    Attach(static_cast<stream::IWaitableOutputStream&>(m_output));
  }
  ~PacketizedStream() override = default;
  PacketizedOutputStream& GetOutput() { return m_output; }

 private:
  PacketizedStream(const PacketizedStream&) = delete;
  PacketizedStream& operator=(const PacketizedStream&) = delete;
  PacketizedOutputStream m_output;
};

}  // namespace queued
}  // namespace mux
}  // namespace common
