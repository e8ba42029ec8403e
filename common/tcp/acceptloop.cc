/*
 * Hands each accepted connection, made non-blocking, to the handler; when the accept itself fails,
 * the listener's registration is swapped for a one-shot timer that puts it back after 100 ms.
 */
#include "common/tcp/acceptloop.h"

#include <memory>
#include <utility>

#include "framework/logging/processlogfile.h"

namespace common {
namespace tcp {

AcceptLoop::AcceptLoop(unsigned short port, unsigned long backlog, Handler handler, const char* category)
    : m_acceptor(network::tcp::ipv4::Listener(port, backlog, false, true)),
      m_handler(std::move(handler)),
      m_category(category) {
  m_accept.Add(m_acceptor, [this] { OnAccept(); });
}

AcceptLoop::AcceptLoop(network::Listener&& listener, Handler handler, const char* category)
    : m_acceptor(std::move(listener)), m_handler(std::move(handler)), m_category(category) {
  m_accept.Add(m_acceptor, [this] { OnAccept(); });
}

uint16_t AcceptLoop::GetPort() const {
  return network::tcp::Address(m_acceptor.GetListener().GetBinding().GetAddress()).GetPort();
}

void AcceptLoop::OnAccept() {
  std::unique_ptr<network::Connection> connection;
  try {
    connection.reset(new network::Connection(m_acceptor.MoveConnection()));
    connection->GetBinding().GetSocket().SetBlocking(false);
  } catch (const network::Exception& e) {
    logging::ProcessLogFile::Warning(m_category, "accept failed: 0x%x; accepting again shortly", unsigned(e.GetCode()));
    // Non-null only once the accept has succeeded, so it was SetBlocking that threw: this
    // connection is destroyed on return and the listener stays registered.
    if (connection) return;  // that connection only
    m_accept.Remove();
    m_pause.SetDelay(PAUSE_NS);
    m_resume.AddOnce(m_pause, [this] { m_accept.Add(m_acceptor, [this] { OnAccept(); }); });
    return;
  }
  // Outside the try, so a network::Exception from the handler is not mistaken for a failed accept
  // and does not pause the listener.
  m_handler(std::move(*connection));
}

}  // namespace tcp
}  // namespace common
