// The stand-alone keyboard server: listens on a TCP port of its own, reads
// each viewer connection as packets with a decoder of its own, and merges
// every connection into one key-event source for the one X back end.
//
// A connection whose input ends (the viewer closed it, sent the end marker
// or something malformed, or its socket failed) is dropped; the others go
// on. Standard output gets "keyboard::network::server: connected N" for each
// new connection, N counting the connections then open.
#pragma once

#include <cstddef>

#include "common/stream/packetized/packetized.h"
#include "common/tcp/sourceserver.h"
#include "framework/network/connection.h"
#include "keyboard/keyboard.h"
#include "keyboard/network/server/broadcastkeyboard.h"
#include "keyboard/protocol/encode/keyboard.h"

namespace keyboard {
namespace network {
namespace server {

// One viewer connection: the socket, its packets and their decoder.
class Client : public IKeyboard {
 public:
  explicit Client(::network::Connection&& connection);
  virtual ~Client();

  void AttachNotify(INotify& notify) override { m_decoder.AttachNotify(notify); }
  void DetachNotify(INotify& notify) override { m_decoder.DetachNotify(notify); }
  protocol::encode::Keyboard& GetDecoder() { return m_decoder; }

 private:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ::network::Connection m_connection;
  // Packets are bounded by the largest keyboard message before anything is
  // allocated for them.
  stream::packetized::InputStream m_packets;
  stream::WaitableIOStream m_stream;
  protocol::encode::Keyboard m_decoder;
};

class Server : public common::tcp::SourceServer<IKeyboard, Client, BroadcastKeyboard> {
 public:
  explicit Server(unsigned short port, unsigned long backlog = 10);

 protected:
  void OnJoined(size_t connections) override;
};

}  // namespace server
}  // namespace network
}  // namespace keyboard
