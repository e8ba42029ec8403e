// The bottom layer of every transport stack: TCP sockets from the socket
// object model, with properties that tune the socket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/dispatch/registration.h"
#include "framework/network/network.h"
#include "framework/waitable/waitable.h"
#include "transport/transport.h"

namespace transport {
namespace tcp {

extern const char* const TRANSPORT_NAME;  // "TCP"

class Address : public IAddress {
 public:
  explicit Address(const network::tcp::Address& address) : m_address(address) {}
  const network::tcp::Address& Get() const { return m_address; }

 private:
  network::tcp::Address m_address;
};

class Stream : public transport::Stream {
 public:
  explicit Stream(network::SocketStream& stream);
  void SetProperty(const std::string& name, const std::string& value) override;
  std::string GetProperty(const std::string& name) override;

 private:
  network::SocketStream& m_stream;
  bool m_blocking = false;
  bool m_noDelay = false;
};

class Connection : public StreamConnection {
 public:
  // Takes the accepted connection over and makes its socket non-blocking.
  explicit Connection(network::Connection&& connection);
  transport::Stream& AsStream() override { return *m_pStream; }
  const transport::Stream& AsStream() const override { return *m_pStream; }
  uint64_t AcceptedAt() const override { return m_acceptedAt; }
  network::Connection& GetConnection() { return m_connection; }

 private:
  network::Connection m_connection;
  std::unique_ptr<Stream> m_pStream;
  uint64_t m_acceptedAt;
};

class Listener;

// Yields one connection per readiness; never holds a failure. It watches the
// listening socket itself and is ready once a connection waits there: a
// failed accept for want of descriptors or memory leaves that connection
// waiting and the socket readable, so while the listener backs off no
// acceptor of it is ready and nothing tries again on every pass.
class Acceptor : public cls::service::IAcceptor {
 public:
  explicit Acceptor(Listener& listener);
  waitable::WaitObject AsWaitObject() override { return m_ready.AsWaitObject(); }
  cls::connected::IConnection* NewConnection() override;
  void DeleteConnection(cls::connected::IConnection* connection) override;

 private:
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
  // Watches the socket, or during a back-off the timer that ends it.
  void Watch();

  Listener& m_listener;
  network::Acceptor m_acceptor;
  waitable::FastEvent m_ready;
  waitable::Timer m_resume;
  dispatch::Registration m_watch;
};

class Listener : public cls::service::IListener {
 public:
  // How long accepting pauses after the process ran out of descriptors.
  static constexpr uint64_t BACKOFF_NS = 100000000;

  Listener(network::BindingBase& binding, size_t backlog) : m_listener(binding, backlog) {}
  cls::service::IAcceptor* Accept() override { return new Acceptor(*this); }
  void Cancel(cls::service::IAcceptor* acceptor) override;

  network::ListenerBase& GetListener() { return m_listener; }
  // No acceptor of this listener accepts before this time (QELTimeNow).
  uint64_t BackingOffUntil() const { return m_backoffUntil; }
  // An accept failed with code for want of resources: pause accepting.
  void BackOff(QELRC code);

 private:
  network::Listener m_listener;
  uint64_t m_backoffUntil = 0;
};

class ServerEndpoint : public cls::service::IServerEndpoint {
 public:
  explicit ServerEndpoint(network::Binding&& binding);
  const IAddress* GetLocalAddress() const override { return &m_local; }
  cls::service::IListener* Listen(size_t backlog) override { return new Listener(m_binding, backlog); }
  void Cancel(cls::service::IListener* listener) override { delete listener; }

 private:
  network::Binding m_binding;
  Address m_local;
};

class ServerTransport : public cls::service::IServerTransport {
 public:
  ServerTransport(network::Address::Protocol protocol = network::Address::Protocol::IPV4,
                  network::Address::Type type = network::Address::Type::STREAM)
      : m_protocol(protocol), m_type(type) {}
  // Null: the any address of the protocol with port 0. The socket reuses
  // the address, so a restart on the same port does not wait for old
  // connections to time out; a port with a live listener is still refused.
  IEndpoint* AcquireEndpoint(const IAddress* address) override;
  void ReleaseEndpoint(IEndpoint* endpoint) override;

 private:
  network::Address::Protocol m_protocol;
  network::Address::Type m_type;
};

}  // namespace tcp
}  // namespace transport
