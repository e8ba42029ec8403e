// The stand-alone pointer server: listens on a TCP port of its own, reads
// each viewer connection's bytes with a decoder of its own, and merges every
// connection into one pointer-event source for the one X back end.
//
// A connection whose input ends (the viewer closed it or its socket failed)
// is dropped; the others go on.
#pragma once

#include "common/tcp/sourceserver.h"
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

class Server : public common::tcp::SourceServer<IPointer, Client, BroadcastPointer> {
 public:
  explicit Server(unsigned short port, unsigned long backlog = 10);
};

}  // namespace server
}  // namespace network
}  // namespace pointer
