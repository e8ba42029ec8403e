// The network display server: viewers connect straight to a TCP port and
// each becomes a Client (optionally TLS, a multiplexer and an encoder)
// behind a display the application's factory puts in front of it (its
// pipeline). The server is a fan-out display in mode First over those
// displays, in order of connection: the first viewer gates readiness and
// acknowledgements and is the one whose size requests go up; when it leaves,
// the next takes its place.
//
// TLS handshakes run on the loop, one key shared by every viewer, so a
// viewer that never finishes its handshake holds up nobody and is dropped
// after the limit. A viewer whose connection ends goes with its display; it
// is destroyed from a posted action, never inside its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/tcp/acceptloop.h"
#include "framework/dispatch/registration.h"
#include "framework/network/connection.h"
#include "zel/broadcast/display.h"
#include "zel/network/server/client.h"
#include "zel/zel/display.h"

namespace ssl {
class SSLServerCtx;
}  // namespace ssl

namespace zel {
namespace network {
namespace server {

class Server final : public BaseDisplay {
 public:
  class IClientDisplayDecoratorFactory {
   public:
    // The display to add for the client; the factory owns it.
    virtual IDisplay* Create(Client* client) = 0;
    // Tears a display Create made down and returns its client, which the
    // server then deletes.
    virtual Client* Destroy(IDisplay* display) = 0;

   protected:
    ~IClientDisplayDecoratorFactory() = default;
  };

  static constexpr unsigned long BACKLOG = 10;
  static constexpr int TLS_KEY_BITS = 2048;

  // Listens on all IPv4 interfaces at port (0: one the system picks).
  // factory (not owned, may be null: each client is its own display) and
  // framebuffer (not owned, may be null) outlive the server; the framebuffer
  // primes each new viewer with a whole frame.
  Server(uint16_t port, IClientDisplayDecoratorFactory* factory, bool tls, const IImage* framebuffer);
  ~Server();

  IDisplaySurface& AsDisplaySurface() override { return m_fanOut.AsDisplaySurface(); }
  IAction& AsAction() override { return m_fanOut.AsAction(); }

  uint16_t GetPort() const { return m_pAccept->GetPort(); }
  size_t GetClientCount() const { return m_clients.size(); }
  size_t GetHandshakeCount() const { return m_handshakes.size(); }

 private:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  struct Handshake;
  struct Connected {
    std::unique_ptr<Client> client;
    IDisplay* display;
  };

  void OnConnected(::network::Connection&& connection);
  void OnHandshake(Handshake* handshake, bool complete);
  void AddClient(::network::Connection&& connection, std::unique_ptr<ssl::stream::WaitableServerStream> tls);
  void OnDisconnected(Client& client);
  // Destroys what finished inside its own action, from a posted one.
  void Bury(std::unique_ptr<Client> client);
  void Bury(std::unique_ptr<Handshake> handshake);
  void Reap();

  IClientDisplayDecoratorFactory* m_pFactory;
  std::unique_ptr<ssl::SSLServerCtx> m_pCtx;
  broadcast::Display m_fanOut;
  std::vector<Connected> m_clients;
  std::vector<std::unique_ptr<Handshake>> m_handshakes;
  std::vector<std::unique_ptr<Client>> m_goneClients;
  std::vector<std::unique_ptr<Handshake>> m_goneHandshakes;
  dispatch::Registration m_reap;
  std::unique_ptr<common::tcp::AcceptLoop> m_pAccept;
};

}  // namespace server
}  // namespace network
}  // namespace zel
