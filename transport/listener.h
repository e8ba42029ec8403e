// Owning wrappers: listen on the top layer of a stack, wait for one
// connection, hold it.
#pragma once

#include <cstddef>

#include "transport/binding.h"
#include "transport/transport.h"

namespace transport {

class ListenerBase {
 public:
  ListenerBase() = default;
  ListenerBase(BindingBase* binding, cls::service::IListener* listener) : m_pBinding(binding), m_pListener(listener) {}
  virtual ~ListenerBase();
  cls::service::IListener& AsListener() const;
  cls::service::IServerEndpoint& GetServerEndpoint() const;

 protected:
  BindingBase* m_pBinding = nullptr;  // owned
  cls::service::IListener* m_pListener = nullptr;

 private:
  ListenerBase(const ListenerBase&) = delete;
  ListenerBase& operator=(const ListenerBase&) = delete;
};

// Acquires the endpoint for the address and listens on it; destroying it
// cancels the listener and releases the endpoint, layer by layer.
class Listener : public ListenerBase {
 public:
  Listener(ITransport& transport, const IAddress& address, size_t backlog);
  // The default address of each layer.
  Listener(ITransport& transport, std::nullptr_t, size_t backlog);
  ~Listener() override;

 private:
  void Init(ITransport& transport, const IAddress* address, size_t backlog);
};

// One acceptor for one connection to come, taken from a listener; its
// waitable is the held acceptor's. Destroying it cancels it at the listener.
class Acceptor : public decorator::Acceptor {
 public:
  explicit Acceptor(const ListenerBase& listener);
  Acceptor(Acceptor&& other) noexcept;
  ~Acceptor() override;
  bool Empty() const { return m_pHeld == nullptr; }

 private:
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
  cls::service::IListener* m_pListener = nullptr;
};

// Takes the acceptor over and its one connection; destroying it gives the
// connection back and cancels the acceptor.
class Connection : public decorator::Connection {
 public:
  explicit Connection(Acceptor&& acceptor);
  ~Connection() override;
  cls::connected::IConnection& Get() const { return *m_pLower; }

 private:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Acceptor* m_pAcceptor = nullptr;
};

}  // namespace transport
