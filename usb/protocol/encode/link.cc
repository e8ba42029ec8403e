/*
 * Frames the peer's bytes into messages and carries both directions of the connection until it
 * ends. Read makes room and appends what the stream has; the caller then loops on Next, which
 * judges the front message through Front, and drops each handled message with Consume. An
 * oversized length, a full receive buffer or a failed write goes through End, whose m_ended flag
 * makes later calls of Read and Send return at once.
 */
#include "usb/protocol/encode/link.h"

#include <algorithm>

#include "framework/encoding/inline.h"
#include "framework/logging/processlogfile.h"
#include "framework/network/exception.h"
#include "usb/protocol/messages.h"

namespace usb::protocol::encode {

namespace {
constexpr const char* CATEGORY = "usb.protocol.encode";
// The most room a read asks for beyond the message at the front.
constexpr uint64_t MAX_MIN_ROOM = 4096;
// A received block this large is given back once it has drained.
constexpr uint64_t KEEP_CAPACITY = uint64_t(1) << 20;
}  // namespace

// The receive limit holds one message of the largest size plus MAX_MIN_ROOM, so a read can still
// ask for its extra room while a complete largest message waits at the front.
Link::Link(stream::WaitableIOStream& stream)
    : m_stream(stream),
      m_received(512, Header::SIZE + MAX_MESSAGE_BODY + MAX_MIN_ROOM),
      m_output(stream.WaitableOutput(), MAX_QUEUED_OUTPUT) {
  m_output.SetOnFailed([this] { End(CATEGORY, "Writing to the peer failed"); });
}

// A header declaring a 20-byte body gives size 32, so 31 received bytes are INCOMPLETE and 32 are
// COMPLETE. For TOO_LARGE, size stays at the header's 12.
Link::Frame Link::Front(uint64_t& size) const {
  const uint64_t have = m_received.Size();
  if (!m_framed) {
    size = InitResponse::SIZE;
    return have >= size ? Frame::COMPLETE : Frame::INCOMPLETE;
  }
  size = Header::SIZE;
  if (have < size) return Frame::INCOMPLETE;
  const uint64_t body = encoding::LoadLE32(m_received.Data() + 8);
  if (body > MAX_MESSAGE_BODY) return Frame::TOO_LARGE;
  size += body;
  return have >= size ? Frame::COMPLETE : Frame::INCOMPLETE;
}

bool Link::Next(uint64_t& size) {
  switch (Front(size)) {
    case Frame::COMPLETE:
      return true;
    case Frame::TOO_LARGE:
      RefuseFront();
      return false;
    case Frame::INCOMPLETE:
      return false;
  }
  return false;
}

// Call only after Front returned TOO_LARGE: the length at offset 8 is read here without checking
// that a header has arrived.
void Link::RefuseFront() {
  End(CATEGORY, "A message from the peer declares a body of " +
                    std::to_string(encoding::LoadLE32(m_received.Data() + 8)) + " bytes, above the limit of " +
                    std::to_string(MAX_MESSAGE_BODY));
}

bool Link::Grow(uint64_t n) {
  if (m_received.Reserve(n)) return true;
  End(CATEGORY, "A message from the peer needs " + std::to_string(m_received.Size() + n) +
                    " bytes, more than the receive buffer may hold");
  return false;
}

Link::ReadResult Link::Read(uint64_t minRoom, uint64_t& count) {
  count = 0;
  if (m_ended) return ReadResult::ENDED;
  uint64_t size = 0;
  switch (Front(size)) {
    case Frame::TOO_LARGE:
      RefuseFront();
      return ReadResult::ENDED;
    case Frame::COMPLETE:
    case Frame::INCOMPLETE:
      break;
  }
  // With only a 12-byte header received that declares 10000 bytes, rest is 10000 and outweighs
  // minRoom. With a complete message at the front it is 0 and minRoom decides.
  const uint64_t rest = size > m_received.Size() ? size - m_received.Size() : 0;
  if (!Grow(std::max(rest, std::min(minRoom, MAX_MIN_ROOM)))) return ReadResult::ENDED;
  for (;;) {
    // Taken anew on each pass, so that it covers the room Grow has just added.
    buffer::VarBuffer view = m_received.WritableView();
    try {
      m_stream.Read(view);
    } catch (const stream::WouldBlockException&) {
      return ReadResult::NOTHING;
    } catch (const stream::EOSException&) {
      return ReadResult::END_OF_STREAM;
    } catch (const network::Exception& e) {
      logging::ProcessLogFile::Warning(CATEGORY, "Reading from the peer failed, code %d", int(e.GetCode()));
      // A network failure counts as the peer's closing: the link is not ended here, and the caller
      // decides what follows.
      return ReadResult::END_OF_STREAM;
    } catch (const stream::PacketizedReadException& e) {
      // A stream that keeps its messages whole asks for the room of the next.
      if (e.GetSize() <= m_received.Room() || !Grow(e.GetSize())) {
        // If the requested size already fitted, another pass would ask the same again without end,
        // so the link ends. If Grow failed, it has already ended the link with its own reason.
        if (!m_ended) End(CATEGORY, "The peer's stream asked for " + std::to_string(e.GetSize()) + " bytes of room");
        return ReadResult::ENDED;
      }
      continue;
    }
    m_received.Commit(view);
    count = view.Filled();
    return ReadResult::READ;
  }
}

void Link::Consume(uint64_t n) {
  m_received.Consume(n);
  if (m_received.Empty() && m_received.Capacity() > KEEP_CAPACITY) m_received.Release();
}

void Link::End(const char* category, const std::string& why) {
  if (m_ended) return;
  // Set before the output closes and the reader is told, so a nested call from either returns at
  // once and the first reason is the one logged.
  m_ended = true;
  logging::ProcessLogFile::Error(category, "%s", why.c_str());
  m_output.Close();
  if (m_onEnded) m_onEnded();
}

void Link::EndMalformed(const char* category, const std::string& what, const ParseStatus& status) {
  End(category, what + ": " + (status.GetReason() ? status.GetReason() : "shorter than its fields"));
}

}  // namespace usb::protocol::encode
