// One opened WebSocket connection as a transport::Stream: bytes travel as
// binary messages.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include <websocketpp/server.hpp>

#include "transport/transport.h"
#include "transport/websocket/config.h"

namespace transport {
namespace websocket {

typedef websocketpp::server<websocketpp::config::transport> Server;
typedef Server::connection_ptr WSConnectionPtr;
typedef Server::message_ptr MessagePtr;

// Ready while decoded bytes wait to be read or the connection has ended.
// After each message the connection stops reading below until the queue
// is drained, so a slow reader pushes back on the peer.
class InputStream : public stream::IWaitableInputStream {
 public:
  explicit InputStream(WSConnectionPtr connection);
  ~InputStream() override;
  void Read(buffer::VarBuffer& buffer) override;
  waitable::WaitObject AsWaitObject() override { return m_ready.AsWaitObject(); }
  void SetPacketized(bool on) { m_packetized = on; }
  bool Ended() const { return m_ended; }

  void OnMessage(websocketpp::connection_hdl, MessagePtr message);
  void OnTerminated(WSConnectionPtr connection);

 private:
  WSConnectionPtr m_pWSConnection;
  std::deque<MessagePtr> m_messages;
  size_t m_offset = 0;
  waitable::FastEvent m_ready;
  bool m_ended = false;
  bool m_packetized = false;
};

// Every write is one binary message; a stream refuses a new message while
// the previous one is still going out below.
class OutputStream : public stream::IWaitableOutputStream {
 public:
  OutputStream(WSConnectionPtr connection, const InputStream& input) : m_pWSConnection(connection), m_input(input) {}
  uint64_t Write(const buffer::Buffer& data) override;
  waitable::WaitObject AsWaitObject() override { return m_pWSConnection->Writable().AsWaitObject(); }
  void SetPacketized(bool on) { m_packetized = on; }

 private:
  WSConnectionPtr m_pWSConnection;
  const InputStream& m_input;
  bool m_packetized = false;
};

class Stream : public transport::Stream {
 public:
  explicit Stream(WSConnectionPtr connection);
  void SetProperty(const std::string& name, const std::string& value) override;
  std::string GetProperty(const std::string& name) override;

 private:
  transport::Stream& Lower() const;
  WSConnectionPtr m_pWSConnection;
  InputStream m_input;
  OutputStream m_output;
  bool m_packetized = false;
};

class Connection : public cls::connected::IConnection {
 public:
  explicit Connection(WSConnectionPtr connection) : m_pWSConnection(connection), m_stream(connection) {}
  // Sends the close frame 1000 "closed" if the lower stream takes it and
  // drops the lower connection at once.
  ~Connection() override;
  const IAddress* GetRemoteAddress() const override { return nullptr; }
  transport::Stream& AsStream() override { return m_stream; }
  const transport::Stream& AsStream() const override { return m_stream; }
  // The lower connection; null once the connection has ended below.
  transport::Connection* Lower() const { return m_pWSConnection->Lower(); }
  uint64_t AcceptedAt() const override { return m_pWSConnection->AcceptedAt(); }
  void Claim() { m_pWSConnection->Claim(); }

 private:
  WSConnectionPtr m_pWSConnection;
  Stream m_stream;
};

}  // namespace websocket
}  // namespace transport
