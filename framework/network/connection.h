// Connections, the acceptor and the connector.
#pragma once

#include "framework/network/socket.h"
#include "framework/network/socketstream.h"
#include "framework/waitable/waitable.h"

namespace network {

class ConnectionBase {
 public:
  ConnectionBase() = default;
  ConnectionBase(const ConnectionBase&) = delete;
  ConnectionBase& operator=(const ConnectionBase&) = delete;
  virtual ~ConnectionBase();  // deletes the stream

  BindingBase& GetBinding() const;
  SocketStream& GetStream() const;
  Address GetRemoteAddress() const;
  // Replaces any existing stream by a new one over the binding's socket.
  void SetBinding(BindingBase* pBinding);

 protected:
  BindingBase* m_pBindingBase = nullptr;
  SocketStream* m_pStream = nullptr;
};

class Connection : public ConnectionBase {
 public:
  explicit Connection(BindingBase& binding);
  explicit Connection(Binding&& binding);
  // A view of the other connection's binding.
  explicit Connection(ConnectionBase& other);
  // Takes the other's binding and stream (the stream object stays the same,
  // so pairs already handed out keep working); the source closes nothing.
  Connection(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  // Blocking connect to the remote address; a refused connect raises
  // network::Exception(QELRC_SOCKET_REFUSED). Stalls the loop while it runs.
  Connection(BindingBase& binding, const Address& remote);
  Connection(Binding&& binding, const Address& remote);
  // Deletes the binding (closing an owned socket), then the stream.
  ~Connection() override;

 private:
  // Connects with a connector and a private wait set; raises on failure.
  static void WaitConnected(const BindingBase& binding, const Address& remote);
};

// Ready while a connection is pending on the listening socket.
class Acceptor : public waitable::IWaitable {
 public:
  explicit Acceptor(ListenerBase& listener);
  explicit Acceptor(Listener&& listener);
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
  waitable::WaitObject AsWaitObject() override;
  virtual ~Acceptor();

  // Accepts one connection (blocking descriptor, close-on-exec), owning its
  // socket, binding and stream.
  Connection MoveConnection();
  ListenerBase& GetListener() const;

 private:
  ListenerBase* m_pListener;
};

// A non-blocking connect the loop can wait on: ready (writable) once the
// connect has finished, successfully or not; read GetError() on the socket.
class Connector : public waitable::IWaitable {
 public:
  explicit Connector(const Address& remote);
  Connector(const BindingBase& binding, const Address& remote);
  Connector(Binding&& binding, const Address& remote);
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;
  waitable::WaitObject AsWaitObject() override;
  virtual ~Connector();

  // Starts the connect on the binding's socket (made non-blocking by the
  // caller); a pending connection not taken yet is dropped first.
  void Connect(const BindingBase& binding);
  void Connect(Binding&& binding);
  // Hands the pending connection out; network::Exception(0x80010001) when none.
  Connection MoveConnection();
  bool HasConnection() const { return m_pConnection != nullptr; }
  // The pending connection's socket error (0 once connected); clears it.
  QELRC GetError();
  void Disconnect();
  const Address& GetAddress() const { return m_address; }

 private:
  void Start(const BindingBase& binding);
  Address m_address;
  Connection* m_pConnection = nullptr;
};

namespace tcp {
namespace ipv4 {

class Connection : public network::Connection {
 public:
  // Blocking connect from a new blocking IPv4 stream socket.
  explicit Connection(const network::Address& remote);
};

}  // namespace ipv4
}  // namespace tcp
}  // namespace network
