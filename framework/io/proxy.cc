#include "framework/io/proxy.h"

#include "framework/buffer/buffer.h"
#include "framework/exception/exception.h"
#include "framework/logging/processlogfile.h"
#include "framework/memory/memory.h"
#include "framework/stream/stream.h"

namespace io {

SimplexProxy::SimplexProxy(const char* name, stream::IWaitableInputStream& input, stream::IWaitableOutputStream& output,
                           uint64_t bufferSize, bool drainFirst, uint64_t maxMessageSize)
    : m_name(name),
      m_drainFirst(drainFirst),
      m_pInput(&input),
      m_pOutput(&output),
      m_maxMessage(maxMessageSize),
      m_buffer(bufferSize ? bufferSize : 1, (bufferSize ? bufferSize : 1) + maxMessageSize) {
  // The first block is taken now: a failure raises from here.
  m_buffer.Reserve(bufferSize ? bufferSize : 1);
}

SimplexProxy::~SimplexProxy() {
  // Registrations of others on the stopped event must not outlive it.
  if (dispatch::DispatcherBase::Get()) dispatch::Undispatch(m_stopped);
}

void SimplexProxy::StopReading() { m_read.Remove(); }

void SimplexProxy::StopWriting() { m_write.Remove(); }

void SimplexProxy::Stop() {
  StopWriting();
  StopReading();
  m_isStopped = true;
  m_stopped.Set();
}

void SimplexProxy::Start() {
  if (m_isStopped || m_inputEnded) return;
  m_read.Add(*m_pInput, [this] { OnRead(); });
}

void SimplexProxy::StartWrite() {
  if (m_isStopped) return;
  m_write.Add(*m_pOutput, [this] { OnWrite(); });
}

bool SimplexProxy::MayRead() const {
  if (m_isStopped || m_inputEnded || m_chunkCount == CHUNKS) return false;
  if (m_waitingMessage && m_buffer.Size() + m_waitingMessage > m_buffer.MaxCapacity()) return false;
  return m_buffer.Empty() || (!m_drainFirst && m_buffer.Size() < m_buffer.Capacity());
}

void SimplexProxy::OnRead() {
  if (m_isStopped) return;
  if (m_buffer.Size() == m_buffer.Capacity() || m_chunkCount == CHUNKS) {
    StopReading();
    return;
  }
  buffer::VarBuffer b = m_buffer.FillView();
  try {
    m_pInput->Read(b);
  } catch (const stream::PacketizedReadException& e) {
    // The next message needs e.GetSize() bytes: make room for it behind what
    // is buffered and read again at the next readiness.
    uint64_t n = e.GetSize();
    if (n <= b.Capacity() || n > m_maxMessage) {
      logging::ProcessLogFile::Warning("io.SimplexProxy.OnRead", "%s: message of %llu bytes cannot be relayed", m_name,
                                       static_cast<unsigned long long>(n));
      Stop();
    } else if (!m_buffer.Reserve(n)) {
      m_waitingMessage = n;  // resumes once enough has been written out
      StopReading();
    }
    return;
  } catch (const stream::EOSException&) {
    StopReading();
    m_inputEnded = true;
    if (m_buffer.Empty()) {
      m_isStopped = true;
      m_stopped.Set();
    }
    return;
  } catch (const stream::WouldBlockException&) {
    return;  // nothing there after all; keep waiting
  } catch (const memory::OutOfMemoryException&) {
    throw;
  } catch (const exception::Exception&) {
    Stop();
    return;
  }
  if (b.Filled() > b.Capacity()) throw buffer::IndexOutOfBoundsException();
  uint64_t n = b.Filled();
  if (n == 0) return;
  m_waitingMessage = 0;
  m_chunks[(m_chunkHead + m_chunkCount) % CHUNKS] = n;
  ++m_chunkCount;
  m_buffer.Commit(n);
  if (m_buffer.Size() == m_buffer.Capacity() || m_chunkCount == CHUNKS) StopReading();
  TryWrite();
}

void SimplexProxy::TryWrite() {
  if (m_isStopped) return;
  while (!m_buffer.Empty()) {
    uint64_t chunk = m_chunks[m_chunkHead];
    uint64_t n;
    try {
      n = m_pOutput->Write(buffer::Buffer(m_buffer.Data(), chunk));
    } catch (const stream::WouldBlockException&) {
      StartWrite();
      return;
    } catch (const stream::EOSException&) {
      Stop();
      return;
    } catch (const memory::OutOfMemoryException&) {
      throw;
    } catch (const exception::RCException&) {
      // A failed peer (reset, gone) ends this direction like end of stream.
      Stop();
      return;
    }
    if (n > chunk) throw buffer::IndexOutOfBoundsException();
    m_buffer.Consume(n);
    if (n == chunk) {
      m_chunkHead = (m_chunkHead + 1) % CHUNKS;
      --m_chunkCount;
    } else {
      m_chunks[m_chunkHead] = chunk - n;
      break;  // the output took what it could
    }
  }
  if (!m_buffer.Empty()) {
    StartWrite();
  } else {
    StopWriting();
    if (m_inputEnded) {
      m_isStopped = true;
      m_stopped.Set();
      return;
    }
  }
  if (!m_read.Present() && MayRead()) Start();
}

Proxy::Proxy(stream::WaitableIOStream& a, stream::WaitableIOStream& b, bool start, unsigned long bufferSize,
             bool drainFirst, uint64_t maxMessageSize)
    : m_up2down("up2down", a.WaitableInput(), b.WaitableOutput(), bufferSize, drainFirst, maxMessageSize),
      m_down2up("down2up", b.WaitableInput(), a.WaitableOutput(), bufferSize, drainFirst, maxMessageSize) {
  // A refused registration (a descriptor the loop cannot wait for) raises
  // from here; the handles take back what was registered already.
  m_upStopped.AddOnce(m_up2down, [this] { OnSimplexStopped(); });
  m_downStopped.AddOnce(m_down2up, [this] { OnSimplexStopped(); });
  if (start) Start();
}

Proxy::~Proxy() {
  m_upStopped.Remove();
  m_downStopped.Remove();
  // The owner typically destroys the proxy from the action it registered on
  // the finished event; removing that registration here means the loop never
  // touches the event after it is gone.
  if (dispatch::DispatcherBase::Get()) dispatch::Undispatch(m_finished);
}

void Proxy::Start() {
  m_up2down.Start();
  m_down2up.Start();
}

void Proxy::OnSimplexStopped() {
  if (!waitable::WaitFor(m_up2down, false) || !waitable::WaitFor(m_down2up, false)) return;
  m_upStopped.Remove();
  m_downStopped.Remove();
  m_isFinished = true;
  m_finished.Set();
}

}  // namespace io
