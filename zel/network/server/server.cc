/*
 * Turns each accepted TCP connection into one viewer of a shared fan-out display. With TLS, a
 * connection waits in m_handshakes until its stream reports the outcome; without it, it becomes a
 * client at once. AddClient puts the factory's display, or the client itself, into the fan-out,
 * and OnDisconnected takes it out again. Clients and handshakes finish inside their own callbacks,
 * so both are parked in the gone lists and destroyed by Reap from a later action of the loop.
 */
#include "zel/network/server/server.h"

#include <utility>

#include "framework/logging/processlogfile.h"
#include "runtime/qel.h"
#include "transport/ssl/sslctx.h"
#include "transport/ssl/stream.h"

namespace zel {
namespace network {
namespace server {

namespace {

typedef logging::ProcessLogFile Log;
const char* const SERVER = "zel.network.server.Server";
// The removal line has always been logged under this name.
const char* const REMOVED = "network.server.Server";

}  // namespace

struct Server::Handshake {
  explicit Handshake(::network::Connection&& c) : connection(std::move(c)) {}
  ::network::Connection connection;
  // Built over the connection's stream, so it is declared after the connection and destroyed
  // before it.
  std::unique_ptr<ssl::stream::WaitableServerStream> tls;
};

Server::Server(uint16_t port, IClientDisplayDecoratorFactory* factory, bool tls, const IImage* framebuffer)
    : m_pFactory(factory), m_fanOut(FanOutMode::First, framebuffer) {
  if (tls) {
    m_pCtx.reset(new ssl::SSLServerCtx(TLS_KEY_BITS));
    m_pCtx->CreateSSLCtx();
  }
  m_pAccept.reset(new common::tcp::AcceptLoop(
      port, BACKLOG, [this](::network::Connection&& c) { OnConnected(std::move(c)); }, SERVER));
}

Server::~Server() {
  // Accepting stops first, so no viewer can arrive while the lists below are being emptied.
  m_pAccept.reset();
  for (Connected& c : m_clients) {
    // The display leaves the fan-out before it is torn down, and the client goes last because the
    // factory's display was created over it.
    m_fanOut.Remove(*c.display);
    if (m_pFactory) m_pFactory->Destroy(c.display);
    c.client.reset();
  }
  m_clients.clear();
  m_handshakes.clear();
  m_reap.Remove();
  m_goneClients.clear();
  m_goneHandshakes.clear();
}

void Server::OnConnected(::network::Connection&& connection) {
  if (!m_pCtx) {
    AddClient(std::move(connection), nullptr);
    return;
  }
  std::unique_ptr<Handshake> h(new Handshake(std::move(connection)));
  try {
    h->tls.reset(new ssl::stream::WaitableServerStream(h->connection.GetStream(), *m_pCtx));
    // The raw pointer serves as the key for OnHandshake: moving h into the list moves the
    // pointer's owner, not the Handshake itself.
    Handshake* p = h.get();
    h->tls->Accept([this, p](bool complete) { OnHandshake(p, complete); });
  } catch (const exception::RCException& e) {
    Log::Warning(SERVER, "Dropped connection: TLS set-up failed (0x%x)", unsigned(e.GetCode()));
    return;
  }
  m_handshakes.push_back(std::move(h));
}

void Server::OnHandshake(Handshake* handshake, bool complete) {
  std::unique_ptr<Handshake> h;
  for (auto it = m_handshakes.begin(); it != m_handshakes.end(); ++it) {
    if (it->get() != handshake) continue;
    h = std::move(*it);
    m_handshakes.erase(it);
    break;
  }
  QEL_ASSERT_MSG(h != nullptr, "pHandshake");
  if (complete)
    AddClient(std::move(h->connection), std::move(h->tls));
  else
    Log::Info(SERVER, "Dropped connection: TLS handshake failed or timed out");
  // The stream that called here is still on the stack when it failed.
  Bury(std::move(h));
}

void Server::AddClient(::network::Connection&& connection, std::unique_ptr<ssl::stream::WaitableServerStream> tls) {
  std::unique_ptr<Client> client;
  try {
    client.reset(new Client(std::move(connection), std::move(tls), [this](Client& c) { OnDisconnected(c); }));
  } catch (const exception::RCException& e) {
    // A socket that cannot be set up, or one the loop cannot wait for.
    Log::Warning(SERVER, "Dropped connection: set-up failed (0x%x)", unsigned(e.GetCode()));
    return;
  }
  IDisplay* display = m_pFactory ? m_pFactory->Create(client.get()) : client.get();
  // display was taken before this move; the client stays at the same address, so the pointer
  // remains valid even when the client is its own display.
  m_clients.push_back(Connected{std::move(client), display});
  m_fanOut.Add(*display);
  Log::Info(SERVER, "Added connection (%zu connected)", m_fanOut.GetDownstreamCount());
}

void Server::OnDisconnected(Client& client) {
  auto it = m_clients.begin();
  while (it != m_clients.end() && it->client.get() != &client) ++it;
  QEL_ASSERT_MSG(it != m_clients.end(), "pClient");
  // Moved out before the erase, which would otherwise delete the client in the middle of its own
  // callback.
  Connected c = std::move(*it);
  m_clients.erase(it);
  m_fanOut.Remove(*c.display);
  Log::Info(REMOVED, "Removed connection (%d connected)", int(m_fanOut.GetDownstreamCount()));
  if (m_pFactory) {
    Client* pClient = m_pFactory->Destroy(c.display);
    // The factory must hand back the very client it was given, as ownership stayed here in
    // c.client all along.
    QEL_ASSERT_MSG(pClient != nullptr, "pClient");
    QEL_ASSERT_MSG(pClient == c.client.get(), "pClient == pDisconnected");
  }
  Bury(std::move(c.client));
}

void Server::Bury(std::unique_ptr<Client> client) {
  m_goneClients.push_back(std::move(client));
  m_reap.AddOnce(waitable::READY, [this] { Reap(); });
}

void Server::Bury(std::unique_ptr<Handshake> handshake) {
  m_goneHandshakes.push_back(std::move(handshake));
  m_reap.AddOnce(waitable::READY, [this] { Reap(); });
}

void Server::Reap() {
  m_goneClients.clear();
  m_goneHandshakes.clear();
}

}  // namespace server
}  // namespace network
}  // namespace zel
