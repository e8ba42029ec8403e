// Echoes every byte received on every connection accepted from a transport
// listener, many connections at once, on the event loop. Shared by the
// transport-echo program and the transport tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "framework/dispatch/registration.h"
#include "transport/listener.h"

namespace tools {

class EchoService {
 public:
  // Starts accepting at once: call on the loop.
  explicit EchoService(transport::ListenerBase& listener);
  ~EchoService();

  // Called for each accepted connection before echoing starts.
  std::function<void(transport::Connection&)> onConnection;

  size_t Accepted() const { return m_accepted; }
  size_t Open() const { return m_sessions.size(); }
  // One name per failed connection, in order: "timeout", "token", "tls",
  // "eos", "network", "other"; the first MAX_FAILURES_KEPT of them.
  static constexpr size_t MAX_FAILURES_KEPT = 64;
  const std::vector<std::string>& Failures() const { return m_failures; }
  // Every failure, also those no longer named.
  size_t FailureCount() const { return m_failureCount; }

 private:
  struct Session;
  void Arm();
  void OnAcceptorReady();
  void Pump(Session* s);
  void Drop(Session* s);

  transport::ListenerBase& m_listener;
  std::unique_ptr<transport::Acceptor> m_pAcceptor;
  dispatch::Registration m_acceptorReady;
  std::list<std::unique_ptr<Session>> m_sessions;
  size_t m_accepted = 0;
  std::vector<std::string> m_failures;
  size_t m_failureCount = 0;
};

// Names the failure held in an exception pointer, as Failures() does.
std::string FailureName(std::exception_ptr e);

}  // namespace tools
