/*
 * Ties a decoder's reading to the lifetime of its connection's Client, and sets up the listening
 * server through its base.
 */
#include "pointer/network/server/server.h"

#include <utility>

namespace pointer {
namespace network {
namespace server {

namespace {
const char* const CATEGORY = "pointer.network.server.Server";
}

// The decoder takes its stream from m_connection, so that member must stay declared first.
Client::Client(::network::Connection&& connection)
    : m_connection(std::move(connection)), m_decoder(m_connection.GetStream()) {
  m_decoder.EnableEvents();
}

Client::~Client() { m_decoder.DisableEvents(); }

Server::Server(unsigned short port, unsigned long backlog) : SourceServer(port, backlog, CATEGORY) {}

}  // namespace server
}  // namespace network
}  // namespace pointer
