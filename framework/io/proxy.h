// Two-way byte relay between two waitable stream pairs on the event loop, one
// buffer per direction. Works over byte streams and over message-preserving
// streams alike: every read is written on as one write of its own (two
// messages are never merged), and a buffer too small for the next message
// grows to hold it, up to a limit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/buffer/bytequeue.h"
#include "framework/dispatch/registration.h"
#include "framework/stream/stream.h"
#include "framework/waitable/waitable.h"

namespace io {

// One direction: reads its input, writes its output. Its waitable (the
// stopped event) becomes ready once the direction has stopped for good.
class SimplexProxy : public waitable::IWaitable {
 public:
  SimplexProxy(const char* name, stream::IWaitableInputStream& input, stream::IWaitableOutputStream& output,
               uint64_t bufferSize, bool drainFirst, uint64_t maxMessageSize);
  virtual ~SimplexProxy();
  waitable::WaitObject AsWaitObject() override { return m_stopped.AsWaitObject(); }

  // Registers the read action unless reading already or stopped.
  void Start();
  void OnRead();
  void OnWrite() { TryWrite(); }
  void TryWrite();
  void StartWrite();

  const char* GetName() const { return m_name; }
  bool IsStopped() const { return m_isStopped; }
  bool IsReading() const { return m_read.Present(); }
  bool IsWriting() const { return m_write.Present(); }
  uint64_t GetBuffered() const { return m_buffer.Size(); }
  uint64_t GetCapacity() const { return m_buffer.Capacity(); }

 private:
  SimplexProxy(const SimplexProxy&) = delete;
  SimplexProxy& operator=(const SimplexProxy&) = delete;

  void StopReading();
  void StopWriting();
  void Stop();
  bool MayRead() const;

  const char* m_name;
  bool m_drainFirst;
  bool m_inputEnded = false;
  bool m_isStopped = false;
  waitable::FastEvent m_stopped;
  stream::IWaitableInputStream* m_pInput;
  stream::IWaitableOutputStream* m_pOutput;
  // A message may be at most m_maxMessage bytes; the buffer never holds more
  // than the first size plus that, so a stalled output bounds the memory.
  uint64_t m_maxMessage;
  // The buffered bytes; the rest moves to the front only when reading needs
  // the room.
  buffer::ByteQueue m_buffer;
  // Size of a message that did not fit even after growth: reading waits
  // until enough has been written out.
  uint64_t m_waitingMessage = 0;
  // Lengths of the reads still buffered, oldest first: each is written on
  // as a write of its own. Reading pauses while the ring is full.
  enum { CHUNKS = 64 };
  uint64_t m_chunks[CHUNKS];
  unsigned m_chunkHead = 0;
  unsigned m_chunkCount = 0;
  dispatch::Registration m_read;
  dispatch::Registration m_write;
};

class Proxy : public waitable::IWaitable {
 public:
  // The largest message a direction relays: the largest packet payload the
  // packet layer accepts from a peer. A larger one stops its direction.
  static constexpr uint64_t MAX_MESSAGE_SIZE = uint64_t(64) << 20;

  // "up2down" reads a's input and writes b's output, "down2up" the reverse.
  // With start true both directions begin reading at once. The streams are
  // not owned and must outlive the proxy.
  Proxy(stream::WaitableIOStream& a, stream::WaitableIOStream& b, bool start, unsigned long bufferSize, bool drainFirst,
        uint64_t maxMessageSize = MAX_MESSAGE_SIZE);
  virtual ~Proxy();
  // The finished event: ready once both directions have stopped.
  waitable::WaitObject AsWaitObject() override { return m_finished.AsWaitObject(); }

  void Start();
  bool IsFinished() const { return m_isFinished; }
  SimplexProxy& Up2Down() { return m_up2down; }
  SimplexProxy& Down2Up() { return m_down2up; }

 private:
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;
  void OnSimplexStopped();

  SimplexProxy m_up2down;
  SimplexProxy m_down2up;
  waitable::FastEvent m_finished;
  bool m_isFinished = false;
  dispatch::Registration m_upStopped;
  dispatch::Registration m_downStopped;
};

}  // namespace io
