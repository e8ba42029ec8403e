#include "keyboard/network/server/server.h"

#include <cstdio>
#include <utility>

#include "framework/exception/exception.h"
#include "framework/logging/processlogfile.h"

namespace keyboard {
namespace network {
namespace server {

namespace {
const char* const CATEGORY = "keyboard.network.server.Server";
}

Client::Client(::network::Connection&& connection)
    : m_connection(std::move(connection)),
      m_packets(m_connection.GetStream().GetInput(), stream::packetized::DEFAULT_INPUT_CAPACITY,
                protocol::MAX_MESSAGE_SIZE),
      m_stream(m_packets, m_connection.GetStream().GetOutput()),
      m_decoder(m_stream) {
  m_decoder.EnableEvents();
}

Client::~Client() { m_decoder.DisableEvents(); }

Server::Server(unsigned short port, unsigned long backlog)
    : m_accept(
          port, backlog, [this](::network::Connection&& c) { OnConnected(std::move(c)); }, CATEGORY) {}

// Connections go first, in accept order, then the listener.
Server::~Server() { m_clients.Clear(); }

void Server::OnConnected(::network::Connection&& connection) {
  try {
    std::unique_ptr<Client> client(new Client(std::move(connection)));
    protocol::encode::Keyboard& decoder = client->GetDecoder();
    m_clients.Add(std::move(client), decoder.Ended()).AttachNotify(m_broadcast);
  } catch (const exception::RCException& e) {
    // A descriptor the loop cannot wait for: that connection only.
    logging::ProcessLogFile::Warning(CATEGORY, "connection dropped: 0x%x", unsigned(e.GetCode()));
    return;
  }
  printf("keyboard::network::server: connected %zu\n", m_clients.Size());
  fflush(stdout);
}

}  // namespace server
}  // namespace network
}  // namespace keyboard
