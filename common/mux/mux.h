// The channel multiplexer: one byte stream carries up to 256 message
// channels. Each packet of the packet framing holds one message of one
// channel behind the channel's one-byte id; an empty message is the peer's
// end-of-session marker. A channel is a message-preserving stream pair.
//
// Input back-pressure: a channel whose queue fills (16 messages) suspends the
// reading of the whole connection until its reader catches up, so a peer
// cannot queue more than that per channel. Output back-pressure: a packet is
// admitted only when everything before it went to the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/stream/packetized/packetized.h"
#include "framework/buffer/buffer.h"
#include "framework/buffer/bytequeue.h"
#include "framework/dispatch/registration.h"
#include "framework/set/queue.h"
#include "framework/stream/stream.h"
#include "framework/waitable/waitable.h"
#include "runtime/qel.h"

namespace common {
namespace mux {

constexpr size_t INPUT_CAPACITY = 0x8000;
constexpr size_t OUTPUT_CAPACITY = 0x300000;
constexpr uint64_t CHANNEL_QUEUE_LENGTH = 16;
// A channel also suspends the input once this many bytes are queued on it, so
// that 16 large messages cannot pile up on a slow reader.
constexpr uint64_t CHANNEL_QUEUE_BYTES = 8ull << 20;
// Messages from this size on are handed over in the block they arrived in.
constexpr uint64_t BLOCK_HANDOVER_SIZE = 64ull << 10;

// The end of the whole connection: ready once set, never unset.
class EndedEvent : public waitable::FastEvent {
 public:
  void SetEnded() {
    m_ended = true;
    Set();
  }
  bool IsEnded() const { return m_ended; }

 private:
  bool m_ended = false;
};

class InputMux {
 public:
  class IHandler {
   public:
    virtual void OnReceived(const buffer::Buffer& message) = 0;
    // A handler that keeps large messages without copying them takes the
    // queue the message lies in instead.
    virtual bool TakesBlocks() const { return false; }
    virtual void OnReceivedBlock(buffer::ByteQueue&& block, const buffer::Buffer& message) {
      (void)block;
      OnReceived(message);
    }

   protected:
    ~IHandler() = default;
  };

  InputMux(stream::IWaitableInputStream& input, EndedEvent& ended);
  ~InputMux();

  // Reads packets again unless suspended by a channel or ended.
  void Resume();
  void Suspend();

  IHandler* GetHandler(uint8_t id) const { return m_handlers[id]; }
  void SetHandler(uint8_t id, IHandler* handler) { m_handlers[id] = handler; }
  // Empties slot id only while it still holds handler.
  void ClearHandler(uint8_t id, IHandler* handler) {
    if (m_handlers[id] == handler) m_handlers[id] = nullptr;
  }

  // A channel takes or gives back a suspension; reading stops while any
  // channel holds one.
  void Hold();
  void Release();
  unsigned SuspendCount() const { return m_suspendCount; }
  bool IsReading() const { return m_read.Present(); }

  EndedEvent& Ended() { return m_ended; }
  stream::packetized::InputStream& Packets() { return m_input; }

 private:
  InputMux(const InputMux&) = delete;
  InputMux& operator=(const InputMux&) = delete;
  void OnRead();
  // Hands the pending packet to its channel and moves on to the next.
  void Deliver(const buffer::Buffer& pending);

  IHandler* m_handlers[256] = {};
  // Channels holding a suspension; as wide as the number of channels.
  unsigned m_suspendCount = 0;
  stream::packetized::InputStream m_input;
  dispatch::Registration m_read;
  EndedEvent& m_ended;
};

class OutputMux : public waitable::IWaitable {
 public:
  OutputMux(stream::IWaitableOutputStream& output, EndedEvent& ended);

  // Frames m as one packet of channel id. WouldBlockException while an
  // earlier packet is not yet all handed to the connection; after the end of
  // the connection the message is dropped silently.
  void Send(uint8_t id, const buffer::Buffer& m);
  // Send in two steps, for a writer that builds a large message in place:
  // Reserve gives room for a message of size bytes inside the packet output
  // (WouldBlockException as Send; null after the end of the connection, when
  // the message is dropped), Commit hands it to the connection. Nothing may
  // run on the multiplexer between the two.
  uint8_t* Reserve(uint8_t id, uint64_t size);
  void Commit(uint8_t id);
  // Ends the whole connection (the session then tears it down).
  void End() { m_ended.SetEnded(); }

  // Writable exactly when a packet may be admitted again.
  waitable::WaitObject AsWaitObject() override { return m_output.AsWaitObject(); }
  stream::packetized::OutputStream& Packets() { return m_output; }
  bool IsEnded() const { return m_ended.IsEnded(); }

 private:
  OutputMux(const OutputMux&) = delete;
  OutputMux& operator=(const OutputMux&) = delete;
  // Runs step; an end of stream or network error on the way ends the
  // connection (false).
  template <typename Step>
  bool Guarded(uint8_t id, Step step);
  stream::packetized::OutputStream m_output;
  EndedEvent& m_ended;
};

class MuxBase {
 public:
  explicit MuxBase(const stream::WaitableIOStream& stream);
  InputMux& GetInputMux() { return m_input; }
  OutputMux& GetOutputMux() { return m_output; }

 protected:
  ~MuxBase() = default;
  EndedEvent m_ended;
  InputMux m_input;
  OutputMux m_output;
};

class Mux final : public waitable::IWaitable, public MuxBase {
 public:
  // Starts reading at once. Every channel Stream is destroyed before the Mux.
  explicit Mux(const stream::WaitableIOStream& stream);
  ~Mux();

  // Ready once the connection has ended (end of stream, network error, or a
  // channel's reader reached the peer's end marker).
  waitable::WaitObject AsWaitObject() override { return m_ended.AsWaitObject(); }
  bool IsEnded() const { return m_ended.IsEnded(); }

  // Bytes framed and not yet taken by the connection.
  size_t GetBufferedOutput() { return size_t(m_output.Packets().Buffered()); }
  // Measured output bandwidth in bytes per second, 0 until measured.
  size_t GetBandwidthOutput() { return size_t(m_output.Packets().GetBandwidth()); }

 private:
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;
};

class Input : public InputMux::IHandler {
 protected:
  Input(InputMux& mux, uint8_t id) : m_mux(mux), m_id(id) {}
  ~Input() = default;
  InputMux& m_mux;
  uint8_t m_id;
  bool m_holdsSuspension = false;
};

// One channel's incoming messages, in order, one per Read.
class InputStream : public Input, public stream::IWaitableInputStream {
 public:
  // Installs itself in handler slot id, replacing whatever was there.
  InputStream(InputMux& mux, uint8_t id);
  ~InputStream() override;

  // Appends the next message. None: WouldBlockException. Too little room:
  // PacketizedReadException with the message size (it stays queued). The
  // peer's end marker: ends the connection and raises EOSException, on this
  // and every later read.
  void Read(buffer::VarBuffer& out) override;
  void OnReceived(const buffer::Buffer& message) override;
  bool TakesBlocks() const override { return true; }
  void OnReceivedBlock(buffer::ByteQueue&& block, const buffer::Buffer& message) override;
  waitable::WaitObject AsWaitObject() override { return m_queue.NotEmpty().AsWaitObject(); }

  uint64_t Queued() const { return m_queue.Length(); }
  uint64_t QueuedBytes() const { return m_bytes; }
  bool HoldsSuspension() const { return m_holdsSuspension; }

 private:
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;
  // One queued message: its bytes inside an owned block.
  struct Message {
    Message(buffer::ByteQueue&& b, const uint8_t* d, uint64_t s)
        : block(std::move(b)), data(d), size(s), cost(block.Capacity()) {}
    buffer::ByteQueue block;
    const uint8_t* data;
    uint64_t size;
    uint64_t cost;  // bytes held, for the queue's bound
  };
  static Message* NewMessage(buffer::ByteQueue&& block, const uint8_t* data, uint64_t size);
  void TakeSuspension();
  void Queue(Message* m);
  bool Full() const { return m_queue.Length() >= CHANNEL_QUEUE_LENGTH || m_bytes >= CHANNEL_QUEUE_BYTES; }
  // Null entries are end markers.
  set::WaitableQueue<Message*> m_queue;
  uint64_t m_bytes = 0;
};

class Output {
 public:
  void Send(const buffer::Buffer& m) { m_mux.Send(m_id, m); }
  uint8_t* Reserve(uint64_t size) { return m_mux.Reserve(m_id, size); }
  void Commit() { m_mux.Commit(m_id); }
  // Ends the whole connection this channel belongs to.
  void EndConnection() { m_mux.End(); }
  uint8_t GetId() const { return m_id; }

 protected:
  Output(OutputMux& mux, uint8_t id) : m_mux(mux), m_id(id) {}
  ~Output() = default;
  OutputMux& m_mux;
  uint8_t m_id;
};

class OutputStream : public Output, public stream::IWaitableOutputStream {
 public:
  OutputStream(OutputMux& mux, uint8_t id) : Output(mux, id) {}
  // One message; returns its length (also when dropped after the end).
  uint64_t Write(const buffer::Buffer& m) override {
    Send(m);
    return m.Size();
  }
  // Every channel of a multiplexer is writable at the same moments.
  waitable::WaitObject AsWaitObject() override { return m_mux.AsWaitObject(); }

 private:
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
};

class StreamBase : public stream::WaitableIOStream {};

// One channel of a multiplexer.
class Stream : public StreamBase {
 public:
  Stream(InputMux& input, OutputMux& output, unsigned char id);
  Stream(Mux& mux, unsigned char id) : Stream(mux.GetInputMux(), mux.GetOutputMux(), id) {}
  ~Stream() override = default;

  InputStream& GetInput() { return m_input; }
  OutputStream& GetOutput() { return m_output; }

 private:
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  InputStream m_input;
  OutputStream m_output;
};

}  // namespace mux
}  // namespace common
