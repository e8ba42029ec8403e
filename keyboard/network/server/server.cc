/*
 * Sets up and takes down each viewer connection's chain of socket, packet reader, stream and
 * decoder, and announces each new connection.
 */
#include "keyboard/network/server/server.h"

#include <cstdio>
#include <utility>

namespace keyboard {
namespace network {
namespace server {

namespace {
const char* const CATEGORY = "keyboard.network.server.Server";
}

// Members are built on earlier ones, so their declaration order matters; reading starts once the
// chain is whole.
Client::Client(::network::Connection&& connection)
    : m_connection(std::move(connection)),
      m_packets(m_connection.GetStream().GetInput(), stream::packetized::DEFAULT_INPUT_CAPACITY,
                protocol::MAX_MESSAGE_SIZE),
      m_stream(m_packets, m_connection.GetStream().GetOutput()),
      m_decoder(m_stream) {
  m_decoder.EnableEvents();
}

Client::~Client() { m_decoder.DisableEvents(); }

Server::Server(unsigned short port, unsigned long backlog) : SourceServer(port, backlog, CATEGORY) {}

void Server::OnJoined(size_t connections) {
  printf("keyboard::network::server: connected %zu\n", connections);
  // Flushed so that a reader behind a pipe sees the line at once.
  fflush(stdout);
}

}  // namespace server
}  // namespace network
}  // namespace keyboard
