#include "server/drain/discard.h"

#include <utility>

#include "framework/exception/exception.h"
#include "framework/stream/stream.h"

namespace zelutils {
namespace server {
namespace xdamage {

namespace {
const uint64_t READ_SIZE = 64 * 1024;
// The largest channel message there is (one packet's payload).
const uint64_t MAX_MESSAGE = 64ull << 20;
// Per readiness; the loop comes back while more is queued.
const unsigned MESSAGES_PER_PASS = 16;
}  // namespace

Discard::Discard(stream::IWaitableInputStream& input) : m_input(input), m_buffer(READ_SIZE, MAX_MESSAGE) {}

void Discard::Start() {
  m_read.Add(m_input, [this] { OnData(); });
}

void Discard::Stop() {
  m_read.Remove();
  m_buffer.Release();
}

void Discard::OnData() {
  for (unsigned i = 0; i < MESSAGES_PER_PASS && m_read.Present(); ++i) {
    if (!DropOne()) break;
  }
  if (m_buffer.Capacity() > READ_SIZE) m_buffer.Release();
}

bool Discard::DropOne() {
  m_buffer.Clear();
  m_buffer.Reserve(READ_SIZE);
  for (;;) {
    buffer::VarBuffer view = m_buffer.WritableView();
    try {
      m_input.Read(view);
      ++m_dropped;
      return true;
    } catch (const stream::PacketizedReadException& e) {
      // The message stays queued until a read has room for all of it.
      if (e.GetSize() <= view.Capacity() || !m_buffer.Reserve(e.GetSize())) {
        Stop();
        return false;
      }
    } catch (const stream::WouldBlockException&) {
      return false;
    } catch (const stream::EOSException&) {
      // The session ends with its connection; nothing more comes here.
      Stop();
      return false;
    }
  }
}

void Discards::Add(stream::IWaitableInputStream& input) {
  std::unique_ptr<Discard> discard(new Discard(input));
  discard->Start();
  m_discards.push_back(std::move(discard));
}

void Discards::Clear() {
  while (!m_discards.empty()) m_discards.pop_back();
}

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
