/*
 * Builds a stack of transport layers, listens on it, and runs one session per accepted connection
 * from dispatcher callbacks. CreateTransportStack, StartListening and StartAccept must run in that
 * order, because each uses what the one before it built. An accepted connection becomes a
 * VantleClient, which tunes the socket, runs the handshake and, if that succeeds, starts the
 * multiplexer and the services over the same stream. A session ends by calling back into the
 * server, which destroys it inside that call. Teardown runs from the sessions down to the TCP
 * layer.
 */
#include "server/vantleserver/vantleserver.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "common/mux/mux.h"
#include "framework/dispatch/dispatch.h"
#include "framework/exception/exception.h"
#include "framework/logging/processlogfile.h"
#include "runtime/file.h"
#include "runtime/qel.h"
#include "server/handshake/initservice.h"
#include "server/vantleserver/clientservices.h"
#include "server/vantleserver/vantlemux.h"
#include "transport/listener.h"
#include "transport/tcp/transport.h"
#include "transport/tls/address.h"
#include "transport/tls/openssl/transport.h"
#include "transport/token/listener.h"
#include "transport/token/tokenserver.h"
#include "transport/websocket/service.h"

namespace zelutils {
namespace server {
namespace xdamage {

const char* const SEND_BUFFER_SIZE_VARIABLE = "ZEL_NETWORK_SERVER_CLIENT_SEND_BUFFER_SIZE";

namespace {
typedef logging::ProcessLogFile Log;
const char* const SERVER_CATEGORY = "zelutils.server.xdamage.VantleServer";

bool FileExists(const std::string& path) {
  QELFileStatus status;
  // A negative result counts as missing whatever its cause, and the kind of file is not looked at.
  return QELFilePathGetStatus(path.c_str(), &status) >= 0;
}
}  // namespace

VantleClient::VantleClient(common::x11::XDisplayBase& display, const Config& config,
                           std::unique_ptr<transport::Connection> connection, const FnDisconnectNotify& notify)
    : m_display(display), m_config(config), m_pConnection(std::move(connection)), m_notify(notify) {}

VantleClient::~VantleClient() {
  // Each registration is removed before the object it watches is destroyed. The connection goes
  // last because the handshake and the multiplexer run over its stream.
  Stop();
  m_inited.Remove();
  m_pInit.reset();
  m_ready.Unset();
  m_notify = nullptr;
  m_pConnection.reset();
}

// Also called from OnInited when building fails halfway, so either pointer may still be null here.
// The services go first, since they were given a raw pointer to the multiplexer.
void VantleClient::Stop() {
  m_ended.Remove();
  m_failed.Remove();
  m_pServices.reset();
  m_pMux.reset();
}

void VantleClient::Tune() {
  int size = DEFAULT_SEND_BUFFER_SIZE;
  if (const char* value = getenv(SEND_BUFFER_SIZE_VARIABLE)) {
    // Decimal digits only, with no suffixes: "262144" is taken whole, but "64k" is read as 64.
    size = int(strtol(value, nullptr, 10));
    Log::Info(SESSION_CATEGORY, "send buffer size %d", size);
  }
  try {
    transport::Stream& stream = m_pConnection->AsStream();
    // Both properties share one try block, so a refused size leaves no-delay unset as well.
    stream.SetProperty("+tcp.send_buffer_size", std::to_string(size));
    stream.SetProperty("+tcp.nodelay", "1");
  } catch (const transport::PropertyException&) {
    Log::Warning(SESSION_CATEGORY, "Failed to tune connection. Performance may be affected.");
  }
}

void VantleClient::StartHandshake() {
  m_pInit.reset(new InitService(m_pConnection->AsStream(), m_config));
  m_inited.AddOnce(*m_pInit, [this] { OnInited(); });
}

void VantleClient::OnInited() {
  // A failed handshake leaves m_pServices null, so the server sees IsServing as false and does not
  // count this session towards automatic exit.
  if (m_pInit->GetResult() != InitService::RESULT_OK) {
    Disconnect();
    return;
  }
  try {
    m_pMux.reset(new VantleMux(m_pConnection->AsStream()));
    m_pServices.reset(new VantleClientServices(m_pMux.get(), m_display, m_pInit->GetConfig(), m_pInit.get()));
    m_ended.Add(m_pMux->GetMux(), [this] { OnEOS(); });
    m_failed.AddOnce(m_pServices->Failed(), [this] { Disconnect(); });
  } catch (const exception::MessageException& e) {
    Log::Error(SESSION_CATEGORY, "Failed to start the session's services (%s): session closed", e.GetMessage().c_str());
    // Stop comes before Disconnect so that IsServing is false by the time the server asks.
    // Disconnect then destroys this object, which is why the return follows at once and m_ready is
    // not touched.
    Stop();
    Disconnect();
    return;
  } catch (...) {
    Log::Error(SESSION_CATEGORY, "Failed to start the session's services: session closed");
    Stop();
    Disconnect();
    return;
  }
  m_ready.Set();
}

void VantleClient::OnEOS() { Disconnect(); }

void VantleClient::Disconnect() {
  // The owner destroys this session from here: nothing of it is used after.
  FnDisconnectNotify notify = m_notify;
  // The local copy is what gets called: the destructor clears m_notify, which would otherwise
  // destroy the function while it is still running.
  if (notify) notify(this);
}

VantleServer::VantleServer(common::x11::XDisplayBase& display, Config& config) : m_display(display), m_config(config) {}

VantleServer::~VantleServer() {
  while (!m_sessions.empty()) m_sessions.pop_front();
  // StopAccept asserts that there is an acceptor, and there is none if accepting never started.
  if (m_pAcceptor) StopAccept();
  StopListening();
  DestroyTransportStack();
}

// A missing file only clears ok, so two missing files are both reported in one run. Two empty
// paths pass. The pair check is skipped after a missing file, which has already been reported.
bool VantleServer::CheckTlsFiles() {
  const std::string& certificate = m_config.tlsCertificate;
  const std::string& key = m_config.tlsKey;
  bool ok = true;
  if (!certificate.empty() && !FileExists(certificate)) {
    Log::Error(SERVER_CATEGORY, "TLS certificate file not found: '%s'", certificate.c_str());
    ok = false;
  }
  if (!key.empty() && !FileExists(key)) {
    Log::Error(SERVER_CATEGORY, "TLS key file not found: '%s'", key.c_str());
    ok = false;
  }
  // One of the two alone would quietly fall back to a generated certificate.
  if (ok && certificate.empty() != key.empty()) {
    Log::Error(SERVER_CATEGORY, "TLS certificate and key must be given together (certificate '%s', key '%s')",
               certificate.c_str(), key.c_str());
    ok = false;
  }
  return ok;
}

bool VantleServer::CreateTransportStack() {
  QEL_ASSERT_MSG(!m_pTransport && !m_pAddress, "!m_pTransport && !m_pAddress");
  if (m_config.tls && !CheckTlsFiles()) return false;
  // Takes ownership of both objects and makes them the top that the next layer wraps. The two
  // vectors grow together, which DestroyTransportStack relies on when it pops them in pairs. With
  // tls, websocket and tokenAuth all set they end with four entries: TCP, TLS, WebSocket, token.
  auto push = [this](transport::cls::service::IServerTransport* layer, transport::IAddress* address) {
    m_transports.emplace_back(layer);
    m_addresses.emplace_back(address);
    m_pTransport = layer;
    m_pAddress = address;
  };
  push(new transport::tcp::ServerTransport(),
       new transport::tcp::Address(network::tcp::Address(network::Address::Protocol::IPV4, m_config.server.port)));
  if (m_config.tls) {
    Log::Info(SERVER_CATEGORY, "Secured with TLS cert '%s', key '%s'", m_config.tlsCertificate.c_str(),
              m_config.tlsKey.c_str());
    // Both arguments are built before push changes the two pointers, so they wrap the TCP layer
    // and its address.
    push(new transport::tls::openssl::ServerTransport(*m_pTransport),
         new transport::tls::Address(m_pAddress, m_config.tlsCertificate, m_config.tlsKey));
  }
  if (m_config.websocket)
    push(new transport::websocket::ServerTransport(*m_pTransport), new transport::websocket::Address(m_pAddress));
  if (m_config.tokenAuth) {
    m_pTokenServer.reset(new transport::token::SimpleTokenServer(transport::token::SimpleTokenServer::DEFAULT_LENGTH));
    push(new transport::token::ServerTransport(*m_pTransport),
         new transport::token::ServerEndpointAddress(m_pAddress, m_pTokenServer.get()));
    m_pToken.reset(new buffer::HeapBuffer(m_pTokenServer->GetToken()));
  } else {
    Log::Warning(SERVER_CATEGORY,
                 "Token authentication is off and port %d listens on every interface: anyone who reaches it gets "
                 "the desktop",
                 int(m_config.server.port));
  }
  return true;
}

void VantleServer::StartListening() {
  QEL_ASSERT_MSG(!m_pListener, "!m_pListener");
  m_pListener.reset(new transport::Listener(*m_pTransport, *m_pAddress, LISTEN_BACKLOG));
  m_port = m_config.server.port;
}

void VantleServer::StartAccept() {
  QEL_ASSERT_MSG(m_pListener, "m_pListener");
  // Holds on every restart too, because OnConnected moves the acceptor out before it calls this
  // method again.
  QEL_ASSERT_MSG(!m_pAcceptor, "!m_pAcceptor");
  m_pAcceptor.reset(new transport::Acceptor(*m_pListener));
  m_accept.Add(*m_pAcceptor, [this] { OnConnected(); });
}

void VantleServer::StopAccept() {
  QEL_ASSERT_MSG(m_pAcceptor, "m_pAcceptor");
  m_accept.Remove();
  m_pAcceptor.reset();
}

void VantleServer::StopListening() { m_pListener.reset(); }

void VantleServer::DestroyTransportStack() {
  QEL_ASSERT_MSG(!m_pListener && !m_pAcceptor, "!m_pListener && !m_pAcceptor");
  m_pToken.reset();
  // Top-down: each layer goes before the one it wraps.
  while (!m_addresses.empty()) {
    m_addresses.pop_back();
    m_transports.pop_back();
  }
  // Only after the loop, because the token layer's address was given a raw pointer to this object.
  m_pTokenServer.reset();
  m_pTransport = nullptr;
  m_pAddress = nullptr;
}

void VantleServer::OnConnected() {
  QEL_ASSERT_MSG(m_pAcceptor, "m_pAcceptor");
  m_accept.Remove();
  // Moving it to a local leaves m_pAcceptor null, as StartAccept requires, while the acceptor
  // stays alive for the connection that is built from it.
  std::unique_ptr<transport::Acceptor> acceptor = std::move(m_pAcceptor);
  try {
    std::unique_ptr<transport::Connection> connection(new transport::Connection(std::move(*acceptor)));
    std::unique_ptr<VantleClient> client(
        new VantleClient(m_display, m_config, std::move(connection), [this](VantleClient* c) { OnDisconnected(c); }));
    // If this or the handshake start throws, the client is not in the list yet: the unique_ptr
    // frees it, the error is logged and accepting resumes.
    client->Tune();
    client->StartHandshake();
    m_sessions.push_back(std::move(client));
    Log::Info(SERVER_CATEGORY, "Added connection (%zu connected)", m_sessions.size());
  } catch (...) {
    Log::Error(SERVER_CATEGORY, "Failed to accept connection");
  }
  acceptor.reset();
  StartAccept();
}

void VantleServer::OnDisconnected(VantleClient* client) {
  for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
    if (it->get() != client) continue;
    if (client->IsServing()) m_served = true;
    // The session leaves the list before its destructor runs, so the list is already right during
    // the teardown. The erased iterator must not be advanced, hence the break.
    std::unique_ptr<VantleClient> gone = std::move(*it);
    m_sessions.erase(it);
    gone.reset();
    break;
  }
  Log::Info(SERVER_CATEGORY, "Removed connection (%zu connected)", m_sessions.size());
  // m_served stays set once a served session has gone. If a viewer leaves while another connection
  // is still in its handshake and that handshake then fails, the list becomes empty and the
  // program exits at that point.
  if (m_sessions.empty() && m_served && m_config.autoExit) dispatch::DispatcherBase::Get()->Exit();
}

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
