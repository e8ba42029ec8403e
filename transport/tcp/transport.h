// The bottom layer of every transport stack: TCP sockets from the socket
// object model, with properties that tune the socket.
#pragma once

#include <string>

#include "framework/network/network.h"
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
  ~Connection() override;
  transport::Stream& AsStream() override { return *m_pStream; }
  const transport::Stream& AsStream() const override { return *m_pStream; }
  network::Connection& GetConnection() { return m_connection; }

 private:
  network::Connection m_connection;
  Stream* m_pStream;
};

// Yields one connection per readiness; never holds a failure.
class Acceptor : public cls::service::IAcceptor {
 public:
  explicit Acceptor(network::ListenerBase& listener) : m_acceptor(listener) {}
  waitable::WaitObject AsWaitObject() override { return m_acceptor.AsWaitObject(); }
  cls::connected::IConnection* NewConnection() override;
  void DeleteConnection(cls::connected::IConnection* connection) override;

 private:
  network::Acceptor m_acceptor;
};

class Listener : public cls::service::IListener {
 public:
  Listener(network::BindingBase& binding, size_t backlog) : m_listener(binding, backlog) {}
  cls::service::IAcceptor* Accept() override { return new Acceptor(m_listener); }
  void Cancel(cls::service::IAcceptor* acceptor) override;

 private:
  network::Listener m_listener;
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
