// Whole messages onto a waitable output stream that may take only part of a
// write, or none. A message is serialised in place behind those still queued
// and the stream is offered what it can take at once; the rest waits until
// the stream is writable, so a message is never cut or interleaved with the
// next. The queue is bounded by its owner: a message that would pass the
// bound is refused, and a stream that fails ends the queue for good.
#pragma once

#include <cstdint>
#include <functional>

#include "framework/buffer/bytequeue.h"
#include "framework/dispatch/registration.h"
#include "framework/stream/stream.h"

namespace io {

class OutputQueue {
 public:
  // The stream is not owned and must outlive the queue.
  OutputQueue(stream::IWaitableOutputStream& out, uint64_t maxQueued);

  // Called once when a write fails (end of stream or an error), also from
  // inside Send; the queue is closed by then.
  void SetOnFailed(std::function<void()> onFailed) { m_onFailed = std::move(onFailed); }

  // Serialises one message of exactly size bytes with write(p) into place and
  // sends what the stream takes; behind bytes that already wait for the
  // stream it waits with them, so a stalled stream is not written to again
  // for every message. False, with nothing queued, when the queue is closed
  // or the message would pass the bound. A write that raises (a serialiser
  // refusing its value) leaves the queue as it was.
  template <class F>
  bool Send(uint64_t size, F&& write) {
    if (m_closed || !m_queue.Reserve(size)) return false;
    write(m_queue.WritePtr());
    m_queue.Commit(size);
    if (!m_writable.Present()) Flush();
    return true;
  }
  bool Send(const buffer::Buffer& message);

  uint64_t Queued() const { return m_queue.Size(); }
  bool IsClosed() const { return m_closed; }
  // Drops what is queued and stops waiting for the stream; Send refuses from
  // now on. Idempotent.
  void Close();

 private:
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;
  void Flush();
  void Fail();

  stream::IWaitableOutputStream* m_pOut;
  buffer::ByteQueue m_queue;
  bool m_closed = false;
  std::function<void()> m_onFailed;
  dispatch::Registration m_writable;
};

}  // namespace io
