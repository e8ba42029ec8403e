// The listening side of the network session mode: the transport stack built
// from the configuration (TCP on every IPv4 interface, then TLS, WebSocket
// and token authentication as asked), one acceptor at a time, and a session
// for each connection: the handshake, then the channels and the services.
//
// A session's failure (its handshake, its connection, building or running
// its services) removes that session only. With automatic exit the program
// ends once the last session has gone, counting only sessions that came
// through the handshake, so a failed handshake or a port scan never ends a
// server that is still waiting for its first viewer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "framework/dispatch/registration.h"
#include "framework/waitable/waitable.h"
#include "server/entry/config.h"

namespace buffer {
class HeapBuffer;
}
namespace common {
namespace x11 {
class XDisplayBase;
}
}  // namespace common
namespace transport {
class Acceptor;
class Connection;
class IAddress;
class ITransport;
class Listener;
namespace cls {
namespace service {
class IServerTransport;
}
}  // namespace cls
namespace token {
class SimpleTokenServer;
}
}  // namespace transport

namespace zelutils {

class VantleMux;

namespace server {
namespace xdamage {

class InitService;
class VantleClientServices;

extern const char* const SEND_BUFFER_SIZE_VARIABLE;  // "ZEL_NETWORK_SERVER_CLIENT_SEND_BUFFER_SIZE"
constexpr int DEFAULT_SEND_BUFFER_SIZE = 131072;
constexpr size_t LISTEN_BACKLOG = 10;

// One viewer's session on one accepted connection.
class VantleClient : public waitable::IWaitable {
 public:
  typedef std::function<void(VantleClient*)> FnDisconnectNotify;

  VantleClient(common::x11::XDisplayBase& display, const Config& config,
               std::unique_ptr<transport::Connection> connection, const FnDisconnectNotify& notify);
  // Services, channels, handshake, then the connection.
  virtual ~VantleClient();

  // Ready once the services run.
  waitable::WaitObject AsWaitObject() override { return m_ready.AsWaitObject(); }

  // Send buffer size and no-delay; a refused property only logs a warning.
  void Tune();
  void StartHandshake();
  void OnInited();
  void OnEOS();

  bool IsServing() const { return m_pServices != nullptr; }
  transport::Connection& GetConnection() { return *m_pConnection; }
  VantleClientServices* GetServices() { return m_pServices.get(); }

 private:
  VantleClient(const VantleClient&) = delete;
  VantleClient& operator=(const VantleClient&) = delete;
  void Disconnect();
  void Stop();

  common::x11::XDisplayBase& m_display;
  const Config& m_config;
  std::unique_ptr<transport::Connection> m_pConnection;
  FnDisconnectNotify m_notify;
  std::unique_ptr<InitService> m_pInit;
  std::unique_ptr<VantleMux> m_pMux;
  std::unique_ptr<VantleClientServices> m_pServices;
  waitable::FastEvent m_ready;
  dispatch::Registration m_inited;
  dispatch::Registration m_ended;
  dispatch::Registration m_failed;
};

class VantleServer {
 public:
  // Builds nothing yet; the configuration outlives the server.
  VantleServer(common::x11::XDisplayBase& display, Config& config);
  // Every session, then the acceptor, the listener and the stack.
  virtual ~VantleServer();

  // False, with an Error line, when the TLS files are missing or only one of
  // them is named: nothing may listen then.
  bool CreateTransportStack();
  void StartListening();
  void StartAccept();
  void OnConnected();
  void OnDisconnected(VantleClient* client);

  // The session token while token authentication is on, else null.
  const buffer::HeapBuffer* GetToken() const { return m_pToken.get(); }
  // The TCP port listened on (the configured one, or the system's choice
  // for 0); 0 before listening.
  uint16_t GetPort() const { return m_port; }
  size_t GetSessionCount() const { return m_sessions.size(); }
  const std::list<std::unique_ptr<VantleClient>>& GetSessions() const { return m_sessions; }

 private:
  VantleServer(const VantleServer&) = delete;
  VantleServer& operator=(const VantleServer&) = delete;
  bool CheckTlsFiles();
  void StopAccept();
  void StopListening();
  void DestroyTransportStack();

  common::x11::XDisplayBase& m_display;
  Config& m_config;
  // Bottom-up, each layer over the one before it.
  std::vector<std::unique_ptr<transport::ITransport>> m_transports;
  std::vector<std::unique_ptr<transport::IAddress>> m_addresses;
  transport::cls::service::IServerTransport* m_pTransport = nullptr;
  transport::IAddress* m_pAddress = nullptr;
  std::unique_ptr<transport::token::SimpleTokenServer> m_pTokenServer;
  std::unique_ptr<buffer::HeapBuffer> m_pToken;
  std::unique_ptr<transport::Listener> m_pListener;
  std::unique_ptr<transport::Acceptor> m_pAcceptor;
  dispatch::Registration m_accept;
  std::list<std::unique_ptr<VantleClient>> m_sessions;
  // A session has come through its handshake since the server started.
  bool m_served = false;
  uint16_t m_port = 0;
};

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
