// The transport layer model: a server transport hands out endpoints, an
// endpoint listens, a listener hands out one-shot acceptors and an acceptor
// yields one connection whose stream answers string properties. Upper layers
// wrap the layer below at every level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "framework/stream/stream.h"
#include "framework/waitable/waitable.h"
#include "transport/exception.h"

namespace transport {

class IAddress {
 public:
  virtual ~IAddress() = default;
};

class IProperties {
 public:
  enum class Action { CHANGED };
  virtual void SetProperty(const std::string& name, const std::string& value) = 0;
  virtual std::string GetProperty(const std::string& name) = 0;
  virtual void Subscribe(const std::string& name, std::function<void(Action, std::string)> callback) = 0;
  virtual void Unsubscribe(const std::string& name) = 0;
  virtual ~IProperties() = default;
};

// Subscriptions have no use in any layer: they are accepted and ignored.
class Properties : public IProperties {
 public:
  void Subscribe(const std::string&, std::function<void(Action, std::string)>) override {}
  void Unsubscribe(const std::string&) override {}
};

// The non-blocking stream of one accepted connection, with properties. Each
// layer answers its own names and forwards the rest to the layer below.
class Stream : public stream::WaitableIOStream, public Properties {
 public:
  Stream() = default;
  Stream(stream::IWaitableInputStream& in, stream::IWaitableOutputStream& out) : WaitableIOStream(in, out) {}
  ~Stream() override = default;

 private:
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
};

class ITransport {
 public:
  virtual ~ITransport() = default;
};

class IEndpoint {
 public:
  virtual const IAddress* GetLocalAddress() const = 0;
  virtual ~IEndpoint() = default;
};

namespace cls {
namespace connected {

class IConnection {
 public:
  virtual ~IConnection() = default;
  // Null in every layer of the system.
  virtual const IAddress* GetRemoteAddress() const = 0;
  virtual Stream& AsStream() = 0;
  virtual const Stream& AsStream() const = 0;
  // When the bottom layer accepted the connection (QELTimeNow); every
  // negotiation above it ends within its limit from then. 0: not known.
  virtual uint64_t AcceptedAt() const { return 0; }
};

class IConnectionProvider : public waitable::IWaitable {
 public:
  virtual ~IConnectionProvider() = default;
  // The connection, owned by the caller until DeleteConnection; or the
  // failure of that connection, rethrown once.
  virtual IConnection* NewConnection() = 0;
  virtual void DeleteConnection(IConnection* connection) = 0;
};

}  // namespace connected

namespace service {

class IAcceptor : public connected::IConnectionProvider {};

class IListener {
 public:
  virtual ~IListener() = default;
  virtual IAcceptor* Accept() = 0;
  // Withdraws and destroys an acceptor.
  virtual void Cancel(IAcceptor* acceptor) = 0;
};

class IServerEndpoint : public IEndpoint {
 public:
  virtual IListener* Listen(size_t backlog) = 0;
  // Destroys the listener.
  virtual void Cancel(IListener* listener) = 0;
};

class IServerTransport : public ITransport {
 public:
  ~IServerTransport() override = default;
  // The endpoint for the address, or for a default address when null.
  virtual IEndpoint* AcquireEndpoint(const IAddress* address) = 0;
  virtual void ReleaseEndpoint(IEndpoint* endpoint) = 0;
};

}  // namespace service
}  // namespace cls

// A connection that owns its stream.
class StreamConnection : public cls::connected::IConnection {
 public:
  const IAddress* GetRemoteAddress() const override { return nullptr; }
};

namespace decorator {

template <class T>
class MTransport : public T {
 public:
  explicit MTransport(T& lower) : m_pLower(&lower) {}
  T& Lower() const { return *m_pLower; }

 protected:
  T* m_pLower;
};

class ServerTransport : public MTransport<cls::service::IServerTransport> {
 public:
  explicit ServerTransport(cls::service::IServerTransport& lower) : MTransport(lower) {}
};

class Address : public IAddress {
 public:
  explicit Address(const IAddress* lower) : m_pLower(lower) {}
  const IAddress* Lower() const { return m_pLower; }

 protected:
  const IAddress* m_pLower;
};

class Listener : public cls::service::IListener {};

// Holds the lower connection (not owned) and forwards to it.
class Connection : public cls::connected::IConnection {
 public:
  explicit Connection(cls::connected::IConnection* lower) : m_pLower(lower) {}
  const IAddress* GetRemoteAddress() const override { return m_pLower->GetRemoteAddress(); }
  Stream& AsStream() override { return m_pLower->AsStream(); }
  const Stream& AsStream() const override { return m_pLower->AsStream(); }
  uint64_t AcceptedAt() const override { return m_pLower ? m_pLower->AcceptedAt() : 0; }
  cls::connected::IConnection* Lower() const { return m_pLower; }

 protected:
  cls::connected::IConnection* m_pLower;
};

template <class T>
class MConnectionProvider : public T {
 public:
  explicit MConnectionProvider(T* held = nullptr) : m_pHeld(held) {}
  waitable::WaitObject AsWaitObject() override { return m_pHeld->AsWaitObject(); }
  cls::connected::IConnection* NewConnection() override { return m_pHeld->NewConnection(); }
  void DeleteConnection(cls::connected::IConnection* c) override { m_pHeld->DeleteConnection(c); }

 protected:
  T* m_pHeld;
};

class Acceptor : public MConnectionProvider<cls::service::IAcceptor> {
 public:
  explicit Acceptor(cls::service::IAcceptor* held = nullptr) : MConnectionProvider(held) {}
};

}  // namespace decorator
}  // namespace transport
