#include "framework/io/proxy.h"

#include <algorithm>
#include <cstring>

#include "framework/exception/exception.h"
#include "framework/logging/processlogfile.h"

namespace io {

SimplexProxy::SimplexProxy(const char* name, stream::IWaitableInputStream& input, stream::IWaitableOutputStream& output,
                           uint64_t bufferSize, bool drainFirst, uint64_t maxMessageSize)
    : m_name(name),
      m_drainFirst(drainFirst),
      m_pInput(&input),
      m_pOutput(&output),
      m_capacity(bufferSize ? bufferSize : 1),
      m_maxMessage(maxMessageSize),
      m_maxCapacity(m_capacity + maxMessageSize) {
  m_pData = static_cast<uint8_t*>(QELMemAlloc(size_t(m_capacity)));
  if (!m_pData) throw memory::OutOfMemoryException();
}

SimplexProxy::~SimplexProxy() {
  StopReading();
  StopWriting();
  // Registrations of others on the stopped event must not outlive it.
  if (dispatch::DispatcherBase::Get()) dispatch::Undispatch(m_stopped);
  QELMemFree(m_pData);
}

void SimplexProxy::StopReading() {
  if (m_pRead) {
    dispatch::Undispatch(m_pRead);
    m_pRead = nullptr;
  }
}

void SimplexProxy::StopWriting() {
  if (m_pWrite) {
    dispatch::Undispatch(m_pWrite);
    m_pWrite = nullptr;
  }
}

void SimplexProxy::Stop() {
  StopWriting();
  StopReading();
  m_isStopped = true;
  m_stopped.Set();
}

void SimplexProxy::Start() {
  if (m_pRead || m_isStopped || m_inputEnded) return;
  m_pRead = dispatch::Dispatch(
      *m_pInput, [this] { OnRead(); }, false);
}

void SimplexProxy::StartWrite() {
  if (m_pWrite || m_isStopped) return;
  m_pWrite = dispatch::Dispatch(
      *m_pOutput, [this] { OnWrite(); }, false);
}

void SimplexProxy::Compact() {
  if (m_start == 0) return;
  if (m_length) std::memmove(m_pData, m_pData + m_start, size_t(m_length));
  m_start = 0;
}

void SimplexProxy::Grow(uint64_t n) {
  uint64_t need = m_length + n;
  Compact();
  if (need > m_capacity) {
    uint8_t* p = static_cast<uint8_t*>(QELMemRealloc(m_pData, size_t(need)));
    if (!p) throw memory::OutOfMemoryException();
    m_pData = p;
    m_capacity = need;
  }
}

bool SimplexProxy::MayRead() const {
  if (m_isStopped || m_inputEnded || m_chunkCount == CHUNKS) return false;
  if (m_waitingMessage && m_length + m_waitingMessage > m_maxCapacity) return false;
  return m_length == 0 || (!m_drainFirst && m_length < m_capacity);
}

void SimplexProxy::OnRead() {
  if (m_isStopped) return;
  if (m_length == m_capacity || m_chunkCount == CHUNKS) {
    StopReading();
    return;
  }
  if (m_start + m_length == m_capacity) Compact();
  buffer::VarBuffer b(m_pData + m_start, m_length, m_capacity - m_start);
  try {
    m_pInput->Read(b);
  } catch (const stream::PacketizedReadException& e) {
    // The next message needs e.GetSize() bytes: make room for it behind what
    // is buffered and read again at the next readiness.
    uint64_t n = e.GetSize();
    if (n <= m_capacity - m_start - m_length || n > m_maxMessage) {
      logging::ProcessLogFile::Warning("io.SimplexProxy.OnRead", "%s: message of %llu bytes cannot be relayed", m_name,
                                       static_cast<unsigned long long>(n));
      Stop();
    } else if (m_length + n > m_maxCapacity) {
      m_waitingMessage = n;  // resumes once enough has been written out
      StopReading();
    } else {
      Grow(n);
    }
    return;
  } catch (const stream::EOSException&) {
    StopReading();
    m_inputEnded = true;
    if (m_length == 0) {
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
  if (b.Filled() > b.Capacity() || b.Filled() < m_length) throw buffer::IndexOutOfBoundsException();
  uint64_t n = b.Filled() - m_length;
  if (n == 0) return;
  m_waitingMessage = 0;
  m_chunks[(m_chunkHead + m_chunkCount) % CHUNKS] = n;
  ++m_chunkCount;
  m_length += n;
  if (m_length == m_capacity || m_chunkCount == CHUNKS) StopReading();
  TryWrite();
}

void SimplexProxy::TryWrite() {
  if (m_isStopped) return;
  while (m_length) {
    uint64_t chunk = m_chunks[m_chunkHead];
    uint64_t n;
    try {
      n = m_pOutput->Write(buffer::Buffer(m_pData + m_start, chunk));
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
    m_start += n;
    m_length -= n;
    if (n == chunk) {
      m_chunkHead = (m_chunkHead + 1) % CHUNKS;
      --m_chunkCount;
    } else {
      m_chunks[m_chunkHead] = chunk - n;
      break;  // the output took what it could
    }
  }
  if (m_length) {
    StartWrite();
  } else {
    m_start = 0;
    StopWriting();
    if (m_inputEnded) {
      m_isStopped = true;
      m_stopped.Set();
      return;
    }
  }
  if (!m_pRead && MayRead()) Start();
}

Proxy::Proxy(stream::WaitableIOStream& a, stream::WaitableIOStream& b, bool start, unsigned long bufferSize,
             bool drainFirst, uint64_t maxMessageSize)
    : m_up2down("up2down", a.WaitableInput(), b.WaitableOutput(), bufferSize, drainFirst, maxMessageSize),
      m_down2up("down2up", b.WaitableInput(), a.WaitableOutput(), bufferSize, drainFirst, maxMessageSize) {
  try {
    m_pUpStopped = dispatch::Dispatch(
        m_up2down,
        [this] {
          m_pUpStopped = nullptr;  // once: the loop drops it after this call
          OnSimplexStopped();
        },
        true);
    m_pDownStopped = dispatch::Dispatch(
        m_down2up,
        [this] {
          m_pDownStopped = nullptr;
          OnSimplexStopped();
        },
        true);
    if (start) Start();
  } catch (...) {
    // A refused registration (a descriptor the loop cannot wait for) must not
    // leave actions behind that point at this half-built proxy.
    if (m_pUpStopped) dispatch::Undispatch(m_pUpStopped);
    if (m_pDownStopped) dispatch::Undispatch(m_pDownStopped);
    throw;
  }
}

Proxy::~Proxy() {
  if (m_pUpStopped) dispatch::Undispatch(m_pUpStopped);
  if (m_pDownStopped) dispatch::Undispatch(m_pDownStopped);
  m_pUpStopped = m_pDownStopped = nullptr;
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
  if (m_pUpStopped) dispatch::Undispatch(m_pUpStopped);
  if (m_pDownStopped) dispatch::Undispatch(m_pDownStopped);
  m_pUpStopped = m_pDownStopped = nullptr;
  m_isFinished = true;
  m_finished.Set();
}

}  // namespace io
