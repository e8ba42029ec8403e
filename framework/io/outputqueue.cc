#include "framework/io/outputqueue.h"

#include <cstring>

#include "framework/exception/exception.h"

namespace io {

namespace {
// A block this large is given back once it has drained, so one big message
// does not pin its memory for the life of the stream.
constexpr uint64_t KEEP_CAPACITY = uint64_t(1) << 20;
}  // namespace

OutputQueue::OutputQueue(stream::IWaitableOutputStream& out, uint64_t maxQueued)
    : m_pOut(&out), m_queue(4096, maxQueued) {}

bool OutputQueue::Send(const buffer::Buffer& message) {
  return Send(message.Size(), [&message](uint8_t* p) {
    if (message.Size()) memcpy(p, message.Data(), message.Size());
  });
}

void OutputQueue::Flush() {
  while (!m_queue.Empty()) {
    uint64_t n = 0;
    try {
      n = m_pOut->Write(m_queue.Readable());
    } catch (const stream::WouldBlockException&) {
      n = 0;
    } catch (const stream::EOSException&) {
      Fail();
      return;
    } catch (const exception::RCException&) {
      Fail();
      return;
    }
    if (n == 0) {
      m_writable.Add(*m_pOut, [this] { Flush(); });
      return;
    }
    m_queue.Consume(n);
  }
  m_writable.Remove();
  if (m_queue.Capacity() > KEEP_CAPACITY) m_queue.Release();
}

void OutputQueue::Fail() {
  Close();
  if (m_onFailed) {
    std::function<void()> onFailed = std::move(m_onFailed);
    m_onFailed = nullptr;
    onFailed();
  }
}

void OutputQueue::Close() {
  m_closed = true;
  m_writable.Remove();
  m_queue.Clear();
  m_queue.Release();
}

}  // namespace io
