// Packet framing over a non-blocking byte stream: each packet is a u32
// little-endian payload length, then the payload.
//
// The output half frames whole packets into one buffer, drains it into the
// byte stream as fast as the stream takes it, and refuses a new packet while
// more is buffered than the threshold (fixed, or automatic: what the
// connection drained in 40 ms, measured from its recent partial writes).
// The input half reassembles packets and offers exactly one at a time; while
// one waits to be read the byte stream is not read at all, so a slow reader
// pushes back on the peer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/buffer/buffer.h"
#include "framework/buffer/bytequeue.h"
#include "framework/dispatch/registration.h"
#include "framework/stream/stream.h"
#include "framework/waitable/waitable.h"

namespace stream {
namespace packetized {

// The largest payload accepted from a peer. Larger declarations end the input
// as at end of stream before anything is allocated.
constexpr uint64_t MAX_PAYLOAD_LENGTH = 64ull * 1024 * 1024;
// The largest payload the length field can carry; larger writes are refused.
constexpr uint64_t MAX_OUTPUT_PAYLOAD_LENGTH = 0xFFFFFFFFull;
// Threshold value that selects the automatic threshold.
constexpr size_t AUTOMATIC_THRESHOLD = ~size_t(0);

constexpr size_t DEFAULT_INPUT_CAPACITY = 0x8000;
constexpr size_t DEFAULT_OUTPUT_CAPACITY = 0x600000;

// Clock used for bandwidth measurement, nanoseconds since the epoch.
typedef uint64_t (*Clock)();

class InputStream : public IWaitableInputStream {
 public:
  // Starts reading at once. maxPayload bounds what a peer may declare.
  explicit InputStream(IWaitableInputStream& sub, size_t capacity = DEFAULT_INPUT_CAPACITY,
                       uint64_t maxPayload = MAX_PAYLOAD_LENGTH);
  ~InputStream() override;

  // Appends the pending packet's payload to out and moves on. No packet:
  // EOSException once ended, else WouldBlockException. Too little room in
  // out: PacketizedReadException with the payload size (packet stays).
  void Read(buffer::VarBuffer& out) override;
  // Drops the pending packet; true when another is pending or the input ended.
  bool Next();
  // Next() without copying a large packet out: the queue holding the
  // pending packet goes to the caller, whose payload lies at payload; the
  // bytes behind it move to a fresh queue of the same capacity. Only done
  // while the queue is at most twice the packet; false otherwise, nothing
  // changed. After a take, Advance() moves on as Next() does and returns what
  // Next() would.
  bool TakePending(buffer::ByteQueue& taken, buffer::Buffer& payload);
  bool Advance();
  // Raises the capacity to n + 4 when smaller; never shrinks.
  void ResizeBuffer(size_t n);

  waitable::WaitObject AsWaitObject() override { return m_readable.AsWaitObject(); }

  // The pending packet's payload (a view into the input buffer), when one is.
  bool GetPending(buffer::Buffer& payload) const;
  bool IsPending() const { return m_pending != 0; }
  bool IsEnded() const { return m_ended; }
  bool IsReading() const { return m_read.Present(); }
  uint64_t Capacity() const { return m_input.Capacity(); }
  uint64_t Buffered() const { return m_input.Size(); }

 private:
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  void OnRead();
  // Looks for a whole packet in what is buffered; true when one is pending
  // or the input ended (reading stopped, event set).
  bool Parse();
  void End();

  IWaitableInputStream* m_pSub;
  dispatch::Registration m_read;
  // The buffered bytes; the pending packet (m_pending bytes, 0: none) at
  // their front.
  buffer::ByteQueue m_input;
  uint64_t m_pending = 0;
  waitable::FastEvent m_readable;
  uint64_t m_maxPayload;
  bool m_ended = false;
};

class OutputStream : public IWaitableOutputStream {
 public:
  OutputStream(IWaitableOutputStream& sub, size_t capacity = DEFAULT_OUTPUT_CAPACITY,
               size_t threshold = AUTOMATIC_THRESHOLD);
  ~OutputStream() override;

  // Frames b as one packet and starts draining; returns b's size or throws
  // (WouldBlockException, EOSException); never takes part of a packet.
  uint64_t Write(const buffer::Buffer& b) override;
  // Reserves a packet of region.Size() payload bytes and points region at
  // them, for the caller to fill in place. Removes the drain registration:
  // the caller runs OnWrite() and Resume() next.
  void Poke(buffer::Buffer& region);
  // Offers the buffered bytes to the byte stream once.
  void OnWrite();
  // Registers the drain on the byte stream when none is registered.
  void Resume();
  // A drain attempt that follows the framing of a new packet never yields a
  // bandwidth sample.
  void ClearPreviousPartialWrite() { m_previousPartialWrite = 0; }

  waitable::WaitObject AsWaitObject() override { return m_writable.AsWaitObject(); }

  // The threshold in effect (automatic: average bandwidth / 25, i.e. 40 ms).
  size_t Threshold() const;
  uint64_t Buffered() const { return m_output.Size(); }
  uint64_t Capacity() const { return m_output.Capacity(); }
  uint64_t GetBandwidth() const { return m_average; }
  bool IsEnded() const { return m_ended; }
  bool IsDraining() const { return m_write.Present(); }
  bool IsWritable() { return m_writable.IsSet(); }
  void SetClock(Clock clock) { m_clock = clock; }

 private:
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  void Sample(uint64_t written, uint64_t t0);
  uint64_t Free() const { return m_output.Capacity() - m_output.Size(); }

  IWaitableOutputStream* m_pSub;
  dispatch::Registration m_write;
  // Framed bytes not yet taken by the byte stream.
  buffer::ByteQueue m_output;
  size_t m_threshold;
  waitable::FastEvent m_writable;
  bool m_ended = false;
  uint64_t m_lastWriteTime = 0;
  uint64_t m_previousPartialWrite = 0;
  uint64_t m_ring[10] = {};
  unsigned m_ringIndex = 0;
  uint64_t m_sum = 0;
  uint64_t m_average = 0;
  Clock m_clock;
};

// Both halves over one pair of byte streams. Destroys the output half first
// (bytes not yet written are dropped).
class Stream : public WaitableIOStream {
 public:
  explicit Stream(const WaitableIOStream& sub);
  ~Stream() override = default;

  InputStream& GetInput() { return m_input; }
  OutputStream& GetOutput() { return m_output; }

 private:
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  InputStream m_input;
  OutputStream m_output;
};

}  // namespace packetized
}  // namespace stream
