#include "common/stream/packetized/packetized.h"

#include <algorithm>

#include "framework/encoding/inline.h"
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

}  // namespace

// ---- InputStream ----

InputStream::InputStream(IWaitableInputStream& sub, size_t capacity, uint64_t maxPayload)
    : m_pSub(&sub), m_input(std::max<uint64_t>(capacity, 8), maxPayload + 4), m_maxPayload(maxPayload) {
  m_input.GrowTo(std::max<uint64_t>(capacity, 8));
  m_read.Add(*m_pSub, [this] { OnRead(); });
}

InputStream::~InputStream() { m_read.Remove(); }

void InputStream::ResizeBuffer(size_t n) { m_input.GrowTo(uint64_t(n) + 4); }

void InputStream::End() {
  m_ended = true;
  m_read.Remove();
  m_readable.Set();
}

void InputStream::OnRead() {
  // The buffered bytes go to the front only when reading needs the room (at
  // most one partial packet is moved per fill).
  buffer::VarBuffer view = m_input.FillView();
  try {
    m_pSub->Read(view);
    m_input.Commit(view);
  } catch (WouldBlockException&) {
  } catch (PacketizedReadException& e) {
    // The sub-stream keeps message boundaries (and bounds its messages):
    // make room for its next message and read it at the next readiness.
    QEL_ASSERT_MSG(e.GetSize() > view.Room(), "pre.GetSize() > m_input.Unused().Length()");
    const uint64_t need = std::max<uint64_t>(m_input.Size() + e.GetSize(), 4);
    ResizeBuffer(size_t(need - 4));
    m_input.Reserve(e.GetSize());  // the room behind the buffered bytes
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
  const uint64_t buffered = m_input.Size();
  if (buffered < 4) return false;
  const uint64_t n = encoding::LoadLE32(m_input.Data());
  if (n > m_maxPayload) {
    Log::Debug(PARSE_PACKET, "declared length %llu above %llu, input ended", (unsigned long long)n,
               (unsigned long long)m_maxPayload);
    End();
    return true;
  }
  const uint64_t size = n + 4;
  if (buffered < size) {
    // Grow with what has arrived, never to a declared size up front; the
    // bytes move to the front when only that is needed (at the next read).
    if (buffered == m_input.Capacity()) m_input.GrowTo(std::min(size, m_input.Capacity() * 2));
    return false;
  }
  m_pending = size;
  if (Verbose()) Log::DebugVerbose(PARSE_PACKET, "%zu pending", size_t(size));
  m_read.Remove();
  m_readable.Set();
  return true;
}

bool InputStream::GetPending(buffer::Buffer& payload) const {
  if (m_pending == 0) return false;
  payload = buffer::Buffer(m_input.Data() + 4, m_pending - 4);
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
  if (m_pending == 0) throw WouldBlockException();
  m_input.Consume(std::exchange(m_pending, 0));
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

bool InputStream::TakePending(buffer::ByteQueue& taken, buffer::Buffer& payload) {
  const uint64_t size = m_pending;
  if (size == 0 || m_input.Capacity() > 2 * size) return false;
  buffer::ByteQueue fresh(m_input.Capacity(), m_input.MaxCapacity());
  fresh.Reserve(m_input.Capacity());
  const uint64_t rest = m_input.Size() - size;
  if (rest) fresh.Append(m_input.Data() + size, rest);
  payload = buffer::Buffer(m_input.Data() + 4, size - 4);
  taken = std::move(m_input);
  m_input = std::move(fresh);
  m_pending = 0;
  return true;
}

// ---- OutputStream ----

OutputStream::OutputStream(IWaitableOutputStream& sub, size_t capacity, size_t threshold)
    : m_pSub(&sub),
      m_output(std::max<uint64_t>(capacity, 8), std::max<uint64_t>(capacity, 8)),
      m_threshold(threshold),
      m_clock(&QELTimeNow) {
  // The queue never passes its capacity, or the largest packet once one was
  // larger: a packet that does not fit waits for the drain instead.
  m_output.Reserve(m_output.MaxCapacity());
  m_writable.Set();
}

OutputStream::~OutputStream() { m_write.Remove(); }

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
  if (m_output.Size() > threshold) {
    if (Verbose()) Log::DebugVerbose(POKE, "WOULD BLOCK: %zu > %zu", size_t(m_output.Size()), threshold);
    m_writable.Unset();
    throw WouldBlockException();
  }
  const uint64_t size = n + 4;
  // A packet larger than the buffer grows it to exactly that packet once
  // it fits (the queue doubles up to its maximum). The buffered bytes move
  // to the front only when the packet does not fit behind them.
  if (size > m_output.MaxCapacity()) m_output.SetMaxCapacity(size);
  bool fits = m_output.Reserve(size);
  if (!fits) {
    OnWrite();
    if (m_ended) throw EOSException();
    fits = m_output.Reserve(size);
  }
  if (!fits) {
    m_writable.Unset();
    Resume();
    throw WouldBlockException();
  }
  uint8_t* p = m_output.WritePtr();
  encoding::StoreLE32(p, uint32_t(n));
  region = buffer::Buffer(p + 4, n);
  m_output.Commit(size);
  if (Free() == 0) m_writable.Unset();
  m_write.Remove();
}

uint64_t OutputStream::Write(const buffer::Buffer& b) {
  if (Verbose()) Log::DebugVerbose(WRITE, "%zu", size_t(b.Size()));
  buffer::Buffer region(nullptr, b.Size());
  Poke(region);
  if (b.Size()) QELMemCopy(region.Data(), b.Data(), size_t(b.Size()));
  if (Verbose()) Log::DebugVerbose(NEXT, "%zu buffered", size_t(m_output.Size()));
  m_previousPartialWrite = 0;
  OnWrite();
  if (m_ended) throw EOSException();
  if (m_output.Size()) Resume();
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
  const uint64_t offer = m_output.Size();
  uint64_t written = 0;
  if (offer > 0) {
    try {
      written = m_pSub->Write(m_output.Readable());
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
    if (written > offer) throw buffer::IndexOutOfBoundsException();
  }
  if (m_previousPartialWrite != 0 && written != 0 && written < offer && t0 > m_lastWriteTime) Sample(written, t0);
  m_previousPartialWrite = (!m_ended && written != offer) ? written : 0;
  m_lastWriteTime = m_clock();
  // What was not accepted stays where it is (see Poke).
  m_output.Consume(written);
  const uint64_t rest = offer - written;
  if (m_ended || Free() >= 5) m_writable.Set();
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
