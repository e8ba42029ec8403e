#include "transport/websocket/stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace transport {
namespace websocket {

namespace {
const uint64_t MAX_MESSAGE = 32000000;
// Bytes websocketpp may hold queued for one connection before a Write waits.
const uint64_t MAX_QUEUED = 1 << 20;
// A message from this size on is written below at once (one TLS record's worth).
const uint64_t WRITE_AT_ONCE = 16384;
}  // namespace

InputStream::InputStream(WSConnectionPtr connection) : m_pWSConnection(connection) {
  m_pWSConnection->set_message_handler([this](websocketpp::connection_hdl h, MessagePtr m) { OnMessage(h, m); });
  m_pWSConnection->set_termination_handler([this](WSConnectionPtr c) { OnTerminated(c); });
}

InputStream::~InputStream() {
  m_pWSConnection->pause_reading();
  m_pWSConnection->set_message_handler(nullptr);
  m_pWSConnection->set_termination_handler(nullptr);
}

void InputStream::OnMessage(websocketpp::connection_hdl, MessagePtr message) {
  m_messages.push_back(message);
  if (m_messages.size() == 1) m_ready.Set();
  m_pWSConnection->pause_reading();
}

void InputStream::OnTerminated(WSConnectionPtr connection) {
  QEL_ASSERT_MSG(connection == m_pWSConnection, "pWSConnection == m_pWSConnection");
  m_ended = true;
  m_ready.Set();
}

void InputStream::Read(buffer::VarBuffer& buffer) {
  if (m_messages.empty()) {
    if (m_ended) throw stream::EOSException();
    throw stream::WouldBlockException();
  }
  while (!m_messages.empty()) {
    const std::string& payload = m_messages.front()->get_payload();
    uint64_t rest = payload.size() - m_offset;
    if (m_packetized && buffer.Room() < rest) throw stream::PacketizedReadException(rest);
    uint64_t n = std::min<uint64_t>(rest, buffer.Room());
    if (n) memcpy(buffer.End(), payload.data() + m_offset, size_t(n));
    buffer.AddFilled(n);
    m_offset += size_t(n);
    if (m_offset < payload.size()) break;
    if (m_messages.size() == 1 && !m_ended) m_pWSConnection->resume_reading();
    m_messages.pop_front();
    m_offset = 0;
    if (m_messages.empty() && !m_ended) m_ready.Unset();
    if (m_packetized || buffer.Room() == 0) break;
  }
}

uint64_t OutputStream::Write(const buffer::Buffer& data) {
  // A connection that has died takes nothing more.
  if (m_input.Ended() || !m_pWSConnection->Lower() || m_pWSConnection->get_state() != websocketpp::session::state::open)
    throw stream::EOSException();
  if (m_pWSConnection->Writing() || m_pWSConnection->get_buffered_amount() >= MAX_QUEUED)
    throw stream::WouldBlockException();
  uint64_t n = data.Size();
  if (n >= MAX_MESSAGE) {
    if (m_packetized) QEL_ASSERT_MSG(data.Size() == MAX_MESSAGE, "buffer.Length() == nMsgSize");
    n = MAX_MESSAGE;
  }
  if (n == 0) return 0;
  // A server frame is never masked: the frame is prepared here, which saves
  // websocketpp copying the payload a second time. The header travels at the
  // front of the payload, so the frame goes below in one write (under TLS in
  // one record, not a record for the header alone).
  char header[10];
  size_t h = 0;
  header[h++] = char(0x82);  // FIN, binary
  if (n < 126) {
    header[h++] = char(n);
  } else if (n < 65536) {
    header[h++] = char(126);
    header[h++] = char(n >> 8);
    header[h++] = char(n);
  } else {
    header[h++] = char(127);
    for (int i = 7; i >= 0; --i) header[h++] = char(n >> (8 * i));
  }
  MessagePtr msg = m_pWSConnection->get_message(websocketpp::frame::opcode::binary, h + size_t(n));
  std::string& frame = msg->get_raw_payload();
  frame.assign(header, h);
  frame.append(reinterpret_cast<const char*>(data.Data()), size_t(n));
  msg->set_prepared(true);
  m_pWSConnection->send(msg);
  // websocketpp writes queued messages together on a later pass, which
  // suits small ones; a large one starts going out now, so that the viewer
  // receives while the next is prepared. Past the bound the stream is not
  // writable until the queue has gone out below.
  if (n >= WRITE_AT_ONCE) m_pWSConnection->write_frame();
  if (m_pWSConnection->get_buffered_amount() >= MAX_QUEUED) m_pWSConnection->Writable().Unset();
  return n;
}

Stream::Stream(WSConnectionPtr connection)
    : m_pWSConnection(connection), m_input(connection), m_output(connection, m_input) {
  Attach(static_cast<stream::IWaitableInputStream&>(m_input));
  Attach(static_cast<stream::IWaitableOutputStream&>(m_output));
}

transport::Stream& Stream::Lower() const {
  ::transport::Connection* lower = m_pWSConnection->Lower();
  if (!lower) throw stream::EOSException();
  return lower->AsStream();
}

void Stream::SetProperty(const std::string& name, const std::string& value) {
  if (name == "+websocket.uri.resource" || name == "+websocket.uri.host" || name == "+websocket.uri.port" ||
      name == "+websocket.subprotocol" || name == "+websocket.max_message_size")
    throw ReadOnlyPropertyException();
  if (name == "+websocket.packetized") {
    m_packetized = value == "1";
    m_input.SetPacketized(m_packetized);
    m_output.SetPacketized(m_packetized);
    return;
  }
  Lower().SetProperty(name, value);
}

std::string Stream::GetProperty(const std::string& name) {
  char text[32];
  if (name == "+websocket.uri.resource") return m_pWSConnection->get_uri()->get_resource();
  if (name == "+websocket.uri.host") return m_pWSConnection->get_uri()->get_host();
  if (name == "+websocket.uri.port") {
    snprintf(text, sizeof text, "%d", int(m_pWSConnection->get_uri()->get_port()));
    return text;
  }
  if (name == "+websocket.subprotocol") return m_pWSConnection->get_subprotocol();
  if (name == "+websocket.max_message_size") {
    snprintf(text, sizeof text, "%lu", (unsigned long)m_pWSConnection->get_max_message_size());
    return text;
  }
  if (name == "+websocket.packetized") return m_packetized ? "1" : "0";
  return Lower().GetProperty(name);
}

Connection::~Connection() {
  websocketpp::lib::error_code ec;
  if (m_pWSConnection->get_state() == websocketpp::session::state::open) {
    m_pWSConnection->close(1000, "closed", ec);
    // The close frame goes out now, if the lower stream takes it.
    if (!ec && m_pWSConnection->Lower()) m_pWSConnection->write_frame();
  }
  m_pWSConnection->Shutdown();
}

}  // namespace websocket
}  // namespace transport
