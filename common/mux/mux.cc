#include "common/mux/mux.h"

#include <memory>
#include <new>

#include "framework/dispatch/dispatch.h"
#include "framework/exception/exception.h"
#include "framework/logging/processlogfile.h"
#include "framework/memory/memory.h"
#include "framework/network/exception.h"
#include "runtime/qel.h"

namespace common {
namespace mux {

namespace {

typedef logging::ProcessLogFile Log;

bool Verbose() { return Log::IsEnabled(logging::LogFile::DEBUG_VERBOSE); }

}  // namespace

// ---- InputMux ----

InputMux::InputMux(stream::IWaitableInputStream& input, EndedEvent& ended)
    : m_input(input, INPUT_CAPACITY), m_ended(ended) {
  Resume();
}

InputMux::~InputMux() { m_read.Remove(); }

void InputMux::Resume() {
  if (Verbose()) Log::DebugVerbose("common.mux.InputMux.Resume", "%zu suspended", size_t(m_suspendCount));
  if (m_ended.IsEnded() || m_read.Present()) return;
  if (m_input.IsEnded() && !m_input.IsPending()) {
    // The connection ended while reading was suspended: nothing more will
    // come, so report the end now rather than never.
    Log::DebugVerbose("common.mux.InputMux.OnRead", "EOS Exception");
    m_ended.SetEnded();
    return;
  }
  m_read.Add(m_input, [this] { OnRead(); });
}

void InputMux::Suspend() {
  if (Verbose()) Log::DebugVerbose("common.mux.InputMux.Suspend", "%zu suspended", size_t(m_suspendCount));
  m_read.Remove();
}

void InputMux::Hold() {
  if (m_suspendCount++ == 0) Suspend();
}

void InputMux::Release() {
  if (m_suspendCount == 0) return;
  // Resuming needs a running loop; a channel destroyed after the loop
  // stopped just gives its suspension back.
  if (--m_suspendCount == 0 && dispatch::DispatcherBase::Get()) Resume();
}

void InputMux::OnRead() {
  const char* const category = "common.mux.InputMux.OnRead";
  try {
    // Every whole packet already buffered goes to its channel in this pass,
    // until a channel suspends the input (its registration goes) or the
    // connection ends; only then is the stream read again.
    while (!m_ended.IsEnded() && m_read.Present()) {
      buffer::Buffer payload;
      if (!m_input.GetPending(payload)) {
        if (m_input.IsEnded()) throw stream::EOSException();
        return;
      }
      Deliver(payload);
    }
    if (m_ended.IsEnded()) Suspend();
  } catch (stream::WouldBlockException&) {
  } catch (stream::EOSException&) {
    Log::DebugVerbose(category, "EOS Exception");
    Suspend();
    m_ended.SetEnded();
  } catch (network::Exception& e) {
    Log::DebugVerbose(category, "Network Exception 0x%x", unsigned(e.GetCode()));
    Suspend();
    m_ended.SetEnded();
  }
}

void InputMux::Deliver(const buffer::Buffer& pending) {
  buffer::Buffer payload = pending;
  if (payload.Size() > 0) {
    const uint8_t id = payload.Data()[0];
    IHandler* h = m_handlers[id];
    buffer::ByteQueue block;
    if (h && payload.Size() > BLOCK_HANDOVER_SIZE && h->TakesBlocks() && m_input.TakePending(block, payload)) {
      // The handler owns the block from here on.
      h->OnReceivedBlock(std::move(block), buffer::Buffer(payload.Data() + 1, payload.Size() - 1));
      m_input.Advance();
      return;
    }
    if (h) h->OnReceived(buffer::Buffer(payload.Data() + 1, payload.Size() - 1));
  }
  // A packet with no id byte, or for a channel nobody opened, is dropped.
  m_input.Next();
}

// ---- OutputMux ----

OutputMux::OutputMux(stream::IWaitableOutputStream& output, EndedEvent& ended)
    : m_output(output, OUTPUT_CAPACITY, 0), m_ended(ended) {}

namespace {
const char* const WRITE_TO = "common.mux.OutputMux.WriteTo";
}  // namespace

template <typename Step>
bool OutputMux::Guarded(uint8_t id, Step step) {
  try {
    step();
    return true;
  } catch (stream::EOSException&) {
    Log::DebugVerbose(WRITE_TO, "Mux id %d, EOS Exception", int(id));
  } catch (network::Exception& e) {
    Log::DebugVerbose(WRITE_TO, "Mux id %d, Network Exception 0x%x", int(id), unsigned(e.GetCode()));
  }
  m_ended.SetEnded();
  return false;
}

uint8_t* OutputMux::Reserve(uint8_t id, uint64_t size) {
  // After the end of the connection writes send nothing.
  if (m_ended.IsEnded()) return nullptr;
  buffer::Buffer region(nullptr, size + 1);
  // WouldBlockException passes to the writer.
  if (!Guarded(id, [&] { m_output.Poke(region); })) return nullptr;
  region.Data()[0] = id;
  return region.Data() + 1;
}

void OutputMux::Commit(uint8_t id) {
  Guarded(id, [&] {
    if (Verbose())
      Log::DebugVerbose("stream.packetized.OutputStream.Next", "%zu buffered", size_t(m_output.Buffered()));
    m_output.ClearPreviousPartialWrite();
    m_output.OnWrite();
    if (m_output.IsEnded()) throw stream::EOSException();
    if (m_output.Buffered()) m_output.Resume();
  });
}

void OutputMux::Send(uint8_t id, const buffer::Buffer& m) {
  uint8_t* p = Reserve(id, m.Size());
  if (!p) return;
  if (m.Size()) QELMemCopy(p, m.Data(), size_t(m.Size()));
  Commit(id);
}

// ---- Mux ----

MuxBase::MuxBase(const stream::WaitableIOStream& stream)
    : m_input(stream.WaitableInput(), m_ended), m_output(stream.WaitableOutput(), m_ended) {}

Mux::Mux(const stream::WaitableIOStream& stream) : MuxBase(stream) {}

Mux::~Mux() = default;

// ---- Channel input ----

InputStream::InputStream(InputMux& mux, uint8_t id) : Input(mux, id), m_queue(CHANNEL_QUEUE_LENGTH) {
  m_mux.SetHandler(m_id, this);
}

InputStream::~InputStream() {
  m_mux.ClearHandler(m_id, this);
  while (m_queue.Length()) delete m_queue.Pop();
  if (m_holdsSuspension) {
    m_holdsSuspension = false;
    m_mux.Release();
  }
}

void InputStream::TakeSuspension() {
  if (m_holdsSuspension) return;
  m_holdsSuspension = true;
  m_mux.Hold();
}

void InputStream::Queue(Message* m) {
  std::unique_ptr<Message> owned(m);
  if (m_queue.Length() >= m_queue.Capacity()) {
    // Cannot happen while the full queue holds its suspension; never grow.
    Log::Warning("common.mux.InputStream.OnReceived", "Mux id %d, queue full, message dropped", int(m_id));
    return;
  }
  m_queue.Push(m);
  owned.release();
  if (m) m_bytes += m->cost;
  if (Full()) TakeSuspension();
}

void InputStream::OnReceived(const buffer::Buffer& message) {
  if (message.Size() == 0) {
    Queue(nullptr);  // the peer's end marker
    return;
  }
  buffer::ByteQueue copy(message.Size(), message.Size());
  copy.Append(message.Data(), message.Size());
  const uint8_t* data = copy.Data();
  Queue(NewMessage(std::move(copy), data, message.Size()));
}

void InputStream::OnReceivedBlock(buffer::ByteQueue&& block, const buffer::Buffer& message) {
  Queue(NewMessage(std::move(block), message.Data(), message.Size()));
}

InputStream::Message* InputStream::NewMessage(buffer::ByteQueue&& block, const uint8_t* data, uint64_t size) {
  try {
    return new Message(std::move(block), data, size);
  } catch (const std::bad_alloc&) {
    throw memory::OutOfMemoryException();
  }
}

void InputStream::Read(buffer::VarBuffer& out) {
  if (m_queue.Length() == 0) throw stream::WouldBlockException();
  Message* head = m_queue.Peek();
  if (!head) {
    // The peer's end marker stays at the head: the connection is over.
    m_mux.Ended().SetEnded();
    TakeSuspension();
    throw stream::EOSException();
  }
  if (out.Room() < head->size) throw stream::PacketizedReadException(head->size);
  m_queue.Pop();
  std::unique_ptr<Message> owned(head);
  QELMemCopy(out.End(), head->data, size_t(head->size));
  out.AddFilled(head->size);
  m_bytes -= head->cost;
  if (m_holdsSuspension && !Full()) {
    m_holdsSuspension = false;
    m_mux.Release();
  }
}

// ---- Stream ----

Stream::Stream(InputMux& input, OutputMux& output, unsigned char id) : m_input(input, id), m_output(output, id) {
  Attach(static_cast<stream::IWaitableInputStream&>(m_input));
  Attach(static_cast<stream::IWaitableOutputStream&>(m_output));
}

}  // namespace mux
}  // namespace common
