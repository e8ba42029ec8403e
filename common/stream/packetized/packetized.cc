#include "common/stream/packetized/packetized.h"

#include <algorithm>

#include "framework/exception/exception.h"
#include "framework/logging/processlogfile.h"
#include "framework/memory/memory.h"
#include "runtime/qel.h"

namespace stream {
namespace packetized {

namespace {

typedef logging::ProcessLogFile Log;

const char* const READ_MORE = "stream.packetized.InputStream.ReadMore";
const char* const PARSE_PACKET = "stream.packetized.InputStream.ParsePacket";
const char* const POKE = "stream.packetized.OutputStream.Poke";
const char* const WRITE = "stream.packetized.OutputStream.Write";
const char* const NEXT = "stream.packetized.OutputStream.Next";
const char* const ON_WRITE = "stream.packetized.OutputStream.OnWrite";

bool Verbose() { return Log::IsEnabled(logging::LogFile::DEBUG_VERBOSE); }

uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Reallocates b's memory to capacity bytes, keeping what is buffered.
void Reallocate(buffer::IndexedBuffer& b, uint64_t capacity) {
  void* p = QELMemRealloc(b.m_pData, size_t(capacity));
  if (!p) throw memory::OutOfMemoryException();
  b.m_pData = static_cast<uint8_t*>(p);
  b.m_capacity = capacity;
}

}  // namespace

// ---- InputStream ----

InputStream::InputStream(IWaitableInputStream& sub, size_t capacity, uint64_t maxPayload)
    : m_pSub(&sub), m_maxPayload(maxPayload) {
  uint64_t cap = std::max<uint64_t>(capacity, 8);
  m_input = buffer::IndexedBuffer(memory::Alloc(size_t(cap)), 0, cap);
  try {
    m_read.Add(*m_pSub, [this] { OnRead(); });
  } catch (...) {
    QELMemFree(m_input.m_pData);
    throw;
  }
}

InputStream::~InputStream() {
  m_read.Remove();
  QELMemFree(m_input.m_pData);
}

void InputStream::Compact() {
  if (m_start == 0) return;
  if (m_input.Filled()) QELMemCopyOver(m_input.Data(), m_input.Data() + m_start, size_t(m_input.Filled()));
  m_start = 0;
}

void InputStream::Grow(uint64_t capacity) {
  if (capacity <= m_input.Capacity()) return;
  Compact();
  Reallocate(m_input, capacity);
}

void InputStream::ResizeBuffer(size_t n) { Grow(uint64_t(n) + 4); }

void InputStream::End() {
  m_ended = true;
  m_read.Remove();
  m_readable.Set();
}

void InputStream::OnRead() {
  // Buffered bytes begin at m_start; they go to the front only when reading
  // needs the room (at most one partial packet is moved per fill).
  if (m_start + m_input.Filled() == m_input.Capacity()) Compact();
  buffer::VarBuffer view(m_input.Data() + m_start, m_input.Filled(), m_input.Capacity() - m_start);
  try {
    m_pSub->Read(view);
    m_input.SetFilled(view.Filled());
  } catch (WouldBlockException&) {
  } catch (PacketizedReadException& e) {
    // The sub-stream keeps message boundaries: make room for its next
    // message and read it at the next readiness.
    QEL_ASSERT_MSG(e.GetSize() > view.Room(), "pre.GetSize() > m_input.Unused().Length()");
    uint64_t need = std::max<uint64_t>(m_input.Filled() + e.GetSize(), 4);
    Compact();
    ResizeBuffer(size_t(need - 4));
  } catch (EOSException&) {
    m_ended = true;
  } catch (memory::OutOfMemoryException&) {
    throw;
  } catch (exception::RCException& e) {
    // Socket and descriptor failures alike end this input only.
    if (Verbose()) Log::DebugVerbose(READ_MORE, "Network Exception 0x%x", unsigned(e.GetCode()));
    m_ended = true;
  }
  if (m_ended) {
    End();
    return;
  }
  Parse();
}

bool InputStream::Parse() {
  const uint64_t filled = m_input.Filled();
  if (filled < 4) return false;
  const uint64_t n = GetU32(m_input.Data() + m_start);
  if (n > m_maxPayload) {
    Log::Debug(PARSE_PACKET, "declared length %llu above %llu, input ended", (unsigned long long)n,
               (unsigned long long)m_maxPayload);
    End();
    return true;
  }
  const uint64_t size = n + 4;
  if (filled < size) {
    // Grow with what has arrived, never to a declared size up front.
    if (filled == m_input.Capacity())
      Grow(std::min(size, m_input.Capacity() * 2));
    else if (m_start + filled == m_input.Capacity())
      Compact();
    return false;
  }
  m_input.SetIndex(size);
  if (Verbose()) Log::DebugVerbose(PARSE_PACKET, "%zu pending", size_t(size));
  m_read.Remove();
  m_readable.Set();
  return true;
}

bool InputStream::GetPending(buffer::Buffer& payload) const {
  const uint64_t size = m_input.GetIndex();
  if (size == 0) return false;
  payload = buffer::Buffer(m_input.Data() + m_start + 4, size - 4);
  return true;
}

void InputStream::Read(buffer::VarBuffer& out) {
  buffer::Buffer payload;
  if (!GetPending(payload)) {
    if (m_ended) throw EOSException();
    throw WouldBlockException();
  }
  if (out.Room() < payload.Size()) throw PacketizedReadException(payload.Size());
  if (payload.Size()) QELMemCopy(out.End(), payload.Data(), size_t(payload.Size()));
  out.AddFilled(payload.Size());
  Next();
}

bool InputStream::Next() {
  const uint64_t size = m_input.GetIndex();
  if (size == 0) throw WouldBlockException();
  const uint64_t rest = m_input.Filled() - size;
  m_start = rest ? m_start + size : 0;
  m_input.m_index = 0;
  m_input.SetFilled(rest);
  return Advance();
}

bool InputStream::Advance() {
  if (m_ended) {
    End();
    return true;
  }
  if (Parse()) return true;
  m_read.Add(*m_pSub, [this] { OnRead(); });
  m_readable.Unset();
  return false;
}

bool InputStream::TakePending(void*& block, uint64_t& blockSize, buffer::Buffer& payload) {
  const uint64_t size = m_input.GetIndex();
  if (size == 0 || m_input.Capacity() > 2 * size) return false;
  uint8_t* fresh = static_cast<uint8_t*>(memory::Alloc(size_t(m_input.Capacity())));
  const uint64_t rest = m_input.Filled() - size;
  if (rest) QELMemCopy(fresh, m_input.Data() + m_start + size, size_t(rest));
  block = m_input.m_pData;
  blockSize = m_input.Capacity();
  payload = buffer::Buffer(m_input.Data() + m_start + 4, size - 4);
  m_start = 0;
  m_input.m_pData = fresh;
  m_input.m_index = 0;
  m_input.SetFilled(rest);
  return true;
}

// ---- OutputStream ----

OutputStream::OutputStream(IWaitableOutputStream& sub, size_t capacity, size_t threshold)
    : m_pSub(&sub), m_threshold(threshold), m_clock(&QELTimeNow) {
  uint64_t cap = std::max<uint64_t>(capacity, 8);
  m_output = buffer::IndexedBuffer(memory::Alloc(size_t(cap)), 0, cap);
  m_writable.Set();
}

OutputStream::~OutputStream() {
  m_write.Remove();
  QELMemFree(m_output.m_pData);
}

void OutputStream::Grow(uint64_t capacity) {
  if (capacity > m_output.Capacity()) Reallocate(m_output, capacity);
}

size_t OutputStream::Threshold() const {
  if (m_threshold != AUTOMATIC_THRESHOLD) return m_threshold;
  // What the connection drains in 40 ms; average / 25 cannot overflow.
  return size_t(m_average / 25);
}

void OutputStream::Resume() {
  if (m_ended) return;
  m_write.Add(*m_pSub, [this] { OnWrite(); });
}

void OutputStream::Poke(buffer::Buffer& region) {
  const uint64_t n = region.Size();
  const size_t threshold = Threshold();
  if (Verbose()) Log::DebugVerbose(POKE, "IN: threshold %zu, req %zu", threshold, size_t(n));
  if (m_ended) throw EOSException();
  // The length field carries 32 bits: refuse, never truncate.
  if (n > MAX_OUTPUT_PAYLOAD_LENGTH) throw exception::MessageException("packet payload of 4 GiB or more");
  if (m_output.Filled() > threshold) {
    if (Verbose()) Log::DebugVerbose(POKE, "WOULD BLOCK: %zu > %zu", size_t(m_output.Filled()), threshold);
    m_writable.Unset();
    throw WouldBlockException();
  }
  const uint64_t size = n + 4;
  Grow(size);
  if (size > m_output.Room()) {
    OnWrite();
    if (m_ended) throw EOSException();
    if (size > m_output.Room()) {
      m_writable.Unset();
      Resume();
      throw WouldBlockException();
    }
  }
  // The buffered bytes start at m_start; they are moved to the front only
  // when the new packet does not fit behind them.
  if (m_output.Capacity() - m_start - m_output.Filled() < size) {
    if (m_output.Filled()) QELMemCopyOver(m_output.Data(), m_output.Data() + m_start, size_t(m_output.Filled()));
    m_start = 0;
  }
  uint8_t* p = m_output.Data() + m_start + m_output.Filled();
  PutU32(p, uint32_t(n));
  region = buffer::Buffer(p + 4, n);
  m_output.AddFilled(size);
  if (m_output.Room() == 0) m_writable.Unset();
  m_write.Remove();
}

uint64_t OutputStream::Write(const buffer::Buffer& b) {
  if (Verbose()) Log::DebugVerbose(WRITE, "%zu", size_t(b.Size()));
  buffer::Buffer region(nullptr, b.Size());
  Poke(region);
  if (b.Size()) QELMemCopy(region.Data(), b.Data(), size_t(b.Size()));
  if (Verbose()) Log::DebugVerbose(NEXT, "%zu buffered", size_t(m_output.Filled()));
  m_previousPartialWrite = 0;
  OnWrite();
  if (m_ended) throw EOSException();
  if (m_output.Filled()) Resume();
  return b.Size();
}

void OutputStream::Sample(uint64_t written, uint64_t t0) {
  const uint64_t period = t0 - m_lastWriteTime;
  // 128-bit product: a huge partial write over a tiny period cannot wrap;
  // samples are capped so that the ring's sum of ten cannot either.
  unsigned __int128 s = (unsigned __int128)written * 1000000000u / period;
  const uint64_t cap = ~uint64_t(0) / 16;
  uint64_t sample = s > cap ? cap : uint64_t(s);
  m_sum = m_sum - m_ring[m_ringIndex] + sample;
  m_ring[m_ringIndex] = sample;
  if (Verbose())
    Log::DebugVerbose(ON_WRITE, "bw inst %lu B/s, period %lu", (unsigned long)sample, (unsigned long)period);
  if (m_average != 0 || m_ringIndex == 9) {
    m_average = m_sum / 10;
    if (Verbose()) Log::DebugVerbose(ON_WRITE, "bw avg %lu B/s", (unsigned long)m_average);
  }
  m_ringIndex = (m_ringIndex + 1) % 10;
}

void OutputStream::OnWrite() {
  const uint64_t t0 = m_clock();
  const uint64_t offer = m_output.Filled();
  uint64_t written = 0;
  if (offer > 0) {
    try {
      written = m_pSub->Write(buffer::Buffer(m_output.Data() + m_start, offer));
    } catch (WouldBlockException&) {
      if (Verbose()) Log::DebugVerbose(ON_WRITE, "WOULD BLOCK");
      m_previousPartialWrite = 0;
      return;
    } catch (EOSException&) {
      Log::Debug(ON_WRITE, "EOS");
      m_ended = true;
      written = 0;
    } catch (memory::OutOfMemoryException&) {
      throw;
    } catch (exception::RCException& e) {
      if (Verbose()) Log::DebugVerbose(ON_WRITE, "Network Exception 0x%x", unsigned(e.GetCode()));
      m_ended = true;
      written = 0;
    }
    m_output.SetIndex(written);  // a count above the offer is a broken invariant
  }
  if (m_previousPartialWrite != 0 && written != 0 && written < offer && t0 > m_lastWriteTime) Sample(written, t0);
  m_previousPartialWrite = (!m_ended && written != offer) ? written : 0;
  m_lastWriteTime = m_clock();
  const uint64_t rest = offer - written;
  // What was not accepted stays where it is (see Poke).
  m_start = rest ? m_start + written : 0;
  m_output.SetFilled(rest);
  m_output.m_index = 0;
  if (m_ended || m_output.Room() >= 5) m_writable.Set();
  if (m_ended || rest == 0) m_write.Remove();
  if (Verbose()) Log::DebugVerbose(ON_WRITE, "OUT: written %zu, buffered %zu", size_t(written), size_t(rest));
}

// ---- Stream ----

Stream::Stream(const WaitableIOStream& sub)
    : m_input(sub.WaitableInput(), DEFAULT_INPUT_CAPACITY),
      m_output(sub.WaitableOutput(), DEFAULT_OUTPUT_CAPACITY, AUTOMATIC_THRESHOLD) {
  Attach(static_cast<IWaitableInputStream&>(m_input));
  Attach(static_cast<IWaitableOutputStream&>(m_output));
}

}  // namespace packetized
}  // namespace stream
