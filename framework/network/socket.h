// Sockets, bound sockets and listening sockets. Each class comes as a view
// (ending in Base, owns nothing) and an owner derived from it. A constructor
// taking an lvalue makes a view; one taking an rvalue takes ownership and
// leaves the source empty. What is wrapped is held through a heap object of
// the wrapped kind, so its one destructor decides whether the socket closes.
#pragma once

#include <cstdint>

#include "framework/network/address.h"
#include "framework/network/exception.h"
#include "runtime/socket.h"

namespace network {

class SocketBase {
 public:
  explicit SocketBase(_QELSocketInternal* pSocket = nullptr) : m_pSocket(pSocket) {}
  SocketBase(const SocketBase& other) : m_pSocket(other.m_pSocket) {}  // another view
  SocketBase& operator=(const SocketBase&) = delete;
  virtual ~SocketBase() = default;

  Address::Protocol GetProtocol() const;
  Address::Type GetType() const;
  void SetBlocking(QELBool blocking);
  void SetReuseAddr(QELBool on);
  void SetNoDelay(QELBool on);
  void SetSendBufferSize(int size);
  void SetRecvBufferSize(int size);
  uint64_t GetSendBufferSize() const;
  uint64_t GetRecvBufferSize() const;
  // The pending error as a code (0 when none); clears it. Read after a
  // non-blocking connect has finished.
  QELRC GetError();
  int GetDescriptor() const;

  _QELSocketInternal* GetQELSocket() const { return m_pSocket; }
  void SetQELSocket(_QELSocketInternal* pSocket);

 protected:
  _QELSocketInternal* Checked() const;
  _QELSocketInternal* m_pSocket;
};

class Socket : public SocketBase {
 public:
  // A new socket (close-on-exec) with the blocking mode and reuse-address switch.
  Socket(Address::Protocol protocol, Address::Type type, bool blocking, bool reuseAddr);
  // Adopts the record that the view points to.
  explicit Socket(SocketBase& view) : SocketBase(view.GetQELSocket()) {}
  explicit Socket(_QELSocketInternal* pSocket) : SocketBase(pSocket) {}
  Socket(Socket&& other) noexcept : SocketBase(other.m_pSocket) { other.m_pSocket = nullptr; }
  // Copying an owner would close the descriptor twice.
  Socket(const Socket&) = delete;
  ~Socket() override;
};

class BindingBase {
 public:
  explicit BindingBase(SocketBase* pSocket = nullptr) : m_pSocket(pSocket) {}
  BindingBase(const BindingBase&) = delete;
  BindingBase& operator=(const BindingBase&) = delete;
  virtual ~BindingBase() = default;

  SocketBase& GetSocket();
  const SocketBase& GetSocket() const;
  void SetSocket(SocketBase* pSocket);
  // The local address the socket is bound to.
  Address GetAddress() const;

 protected:
  SocketBase* m_pSocket;
};

class Binding : public BindingBase {
 public:
  // Bind to the local address, then view or own the socket.
  Binding(const SocketBase& socket, const Address& local);
  Binding(Socket&& socket, const Address& local);
  // Without binding: a socket that will connect.
  explicit Binding(const SocketBase& socket);
  explicit Binding(Socket&& socket);
  // A view of the other binding's socket.
  explicit Binding(const BindingBase& other);
  Binding(Binding&& other) noexcept : BindingBase(other.m_pSocket) { other.m_pSocket = nullptr; }
  Binding(const Binding&) = delete;
  ~Binding() override;
};

class ListenerBase {
 public:
  explicit ListenerBase(BindingBase* pBinding = nullptr) : m_pBindingBase(pBinding) {}
  ListenerBase(const ListenerBase&) = delete;
  ListenerBase& operator=(const ListenerBase&) = delete;
  virtual ~ListenerBase() = default;

  BindingBase& GetBinding();
  const BindingBase& GetBinding() const;
  void SetBinding(BindingBase* pBinding);

 protected:
  BindingBase* m_pBindingBase;
};

class Listener : public ListenerBase {
 public:
  Listener(BindingBase& binding, unsigned long backlog);
  Listener(Binding&& binding, unsigned long backlog);
  Listener(Listener&& other) noexcept : ListenerBase(other.m_pBindingBase) { other.m_pBindingBase = nullptr; }
  Listener(const Listener&) = delete;
  ~Listener() override;
};

namespace tcp {
namespace ipv4 {

// IPv4 stream sockets.
class Socket : public network::Socket {
 public:
  Socket(bool blocking, bool reuseAddr)
      : network::Socket(Address::Protocol::IPV4, Address::Type::STREAM, blocking, reuseAddr) {}
};

class Binding : public network::Binding {
 public:
  // Unbound (to connect from).
  Binding(bool blocking, bool reuseAddr) : network::Binding(Socket(blocking, reuseAddr)) {}
  // Bound to the local address.
  Binding(const network::Address& local, bool blocking, bool reuseAddr)
      : network::Binding(Socket(blocking, reuseAddr), local) {}
};

// Listening on all IPv4 interfaces at the port; the whole chain is owned.
class Listener : public network::Listener {
 public:
  Listener(unsigned short port, unsigned long backlog, bool blocking, bool reuseAddr);
};

}  // namespace ipv4
}  // namespace tcp
}  // namespace network
