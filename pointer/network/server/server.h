// The stand-alone pointer server: listens on a TCP port of its own, reads
// each viewer connection's bytes with a decoder of its own, and merges every
// connection into one pointer-event source for the one X back end.
//
// A connection whose input ends (the viewer closed it or its socket failed)
// is dropped; the others go on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/tcp/acceptloop.h"
#include "common/tcp/clientlist.h"
#include "framework/network/connection.h"
#include "pointer/network/server/broadcastpointer.h"
#include "pointer/pointer.h"
#include "pointer/protocol/encode/pointer.h"

namespace pointer {
namespace network {
namespace server {

// One viewer connection and its decoder, which reads the socket directly.
class Client : public IPointer {
 public:
  explicit Client(::network::Connection&& connection);
  virtual ~Client();

  void AttachNotify(INotify& notify) override { m_decoder.AttachNotify(notify); }
  void DetachNotify(INotify& notify) override { m_decoder.DetachNotify(notify); }
  protocol::encode::Pointer& GetDecoder() { return m_decoder; }

 private:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ::network::Connection m_connection;
  protocol::encode::Pointer m_decoder;
};

class Server : public IPointer {
 public:
  // Listens on all IPv4 interfaces at port (0: one the system picks).
  explicit Server(unsigned short port, unsigned long backlog = 10);
  virtual ~Server();

  // The one observer; it hears every connection, those still to come too.
  void AttachNotify(INotify& notify) override { m_broadcast.AttachNotify(notify); }
  void DetachNotify(INotify& notify) override { m_broadcast.DetachNotify(notify); }

  uint16_t GetPort() const { return m_accept.GetPort(); }
  size_t Connections() const { return m_clients.Size(); }

 private:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  void OnConnected(::network::Connection&& connection);

  BroadcastPointer m_broadcast;
  common::tcp::ClientList<Client> m_clients;
  common::tcp::AcceptLoop m_accept;
};

}  // namespace server
}  // namespace network
}  // namespace pointer
