/*
 * Implements the TCP layer on the framework's sockets. ServerTransport binds a socket into an
 * endpoint, acceptors watch the listening socket, and each accepted socket becomes a Connection
 * whose Stream maps property names to socket options. An Acceptor serves one connection after
 * another: Watch() waits, NewConnection() takes and then watches again. Acceptors of one listener
 * share its back-off time, which holds off new attempts while the process lacks resources.
 */
#include "transport/tcp/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include "framework/logging/processlogfile.h"
#include "runtime/qel.h"
#include "runtime/socketerrno.h"

namespace transport {
namespace tcp {

const char* const TRANSPORT_NAME = "TCP";

namespace {

// Text without leading digits gives 0, and anything after the digits is ignored: "12x" gives 12.
int Number(const std::string& value) { return int(strtol(value.c_str(), nullptr, 10)); }

// The accept failures that leave the connection waiting until the process
// has resources again.
bool OutOfResources(QELRC code) {
  return code == QELRC_SOCKET_TOO_MANY_FILES || code == QELRC_SOCKET_NO_BUFFERS || code == QELRC_OUT_OF_MEMORY;
}

std::string Decimal(long long v) {
  // Room enough for any long long: a sign, 19 digits and the terminator make 21.
  char text[32];
  snprintf(text, sizeof text, "%lld", v);
  return text;
}

}  // namespace

Stream::Stream(network::SocketStream& stream)
    : transport::Stream(stream.WaitableInput(), stream.WaitableOutput()), m_stream(stream) {}

// Results of setsockopt() are not reported to the caller; only an unknown name, a read-only one or
// a failing SetBlocking() ends in an exception.
void Stream::SetProperty(const std::string& name, const std::string& value) {
  network::SocketBase& socket = m_stream.GetSocket();
  int fd = socket.GetDescriptor();
  if (name == "+tcp.nodelay") {
    // Remembers what was asked for, even if the socket then refuses it; GetProperty() answers from
    // this flag.
    m_noDelay = value == "1";
    try {
      socket.SetNoDelay(m_noDelay);
    } catch (const network::Exception&) {
    }
  } else if (name == "+tcp.send_buffer_size") {
    int v = Number(value);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
  } else if (name == "+tcp.recv_buffer_size") {
    int v = Number(value);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
  } else if (name == "!common.blocking") {
    bool blocking = value == "1";
    socket.SetBlocking(blocking);
    // Assigned after the call, so a SetBlocking() that throws leaves the old value to be read
    // back.
    m_blocking = blocking;
  } else if (name == "+tcp.keepalive_time") {
    int v = Number(value);
    // Zero leaves the socket's keepalive settings as they are.
    if (fd < 0 || v == 0) return;
    // Probing starts after 10 idle seconds; 5 unanswered probes v/5 apart end it.
    int on = 1, idle = 10, interval = v / 5, count = 5;
    // For "30" the interval is 6, so a dead peer is noticed after about 10 + 5 * 6 = 40 idle
    // seconds. The chain stops at the first option the socket refuses.
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0)
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  } else if (name == "+tcp.retransmission_time") {
    if (fd < 0) return;
    // TCP_USER_TIMEOUT counts milliseconds while the property counts seconds: "20" is set as
    // 20000, and GetProperty() divides it back to 20.
    unsigned int ms = unsigned(Number(value)) * 1000u;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  } else if (name == "+common.security.encrypted") {
    throw ReadOnlyPropertyException();
  } else {
    throw UnknownPropertyException();
  }
}

// Buffer sizes and times are read from the kernel, the two flags from members. A failed
// getsockopt() reads as "0", not as an exception.
std::string Stream::GetProperty(const std::string& name) {
  network::SocketBase& socket = m_stream.GetSocket();
  int fd = socket.GetDescriptor();
  if (name == "+tcp.nodelay") return m_noDelay ? "1" : "0";
  if (name == "!common.blocking") return m_blocking ? "1" : "0";
  if (name == "+common.security.encrypted") return "0";
  if (name == "+tcp.send_buffer_size" || name == "+tcp.recv_buffer_size") {
    int v = 0;
    socklen_t len = sizeof v;
    // Linux doubles the size it is given to cover its own overhead, so 65536 set above can read
    // back as 131072.
    if (getsockopt(fd, SOL_SOCKET, name == "+tcp.send_buffer_size" ? SO_SNDBUF : SO_RCVBUF, &v, &len) != 0) return "0";
    char text[32];
    snprintf(text, sizeof text, "%lu", (unsigned long)(unsigned int)v);
    return text;
  }
  if (name == "+tcp.keepalive_time") {
    if (fd < 0) return "0";
    int idle = 0, interval = 0, count = 0;
    socklen_t len = sizeof(int);
    if (getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len) != 0) return "0";
    // getsockopt() writes the length back, so it is set afresh before each call.
    len = sizeof(int);
    if (getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len) != 0) return "0";
    len = sizeof(int);
    if (getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, &len) != 0) return "0";
    // The idle time is left out, which mirrors SetProperty(): "30" gives 6 * 5 = 30. Integer
    // division shows for other values, as "32" also reads back as 30.
    return Decimal((long long)interval * count);
  }
  if (name == "+tcp.retransmission_time") {
    if (fd < 0) return "0";
    unsigned int ms = 0;
    socklen_t len = sizeof ms;
    if (getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, &len) != 0) return "0";
    return Decimal(ms / 1000);
  }
  throw UnknownPropertyException();
}

Connection::Connection(network::Connection&& connection)
    : m_connection(std::move(connection)), m_acceptedAt(QELTimeNow()) {
  // Done before the stream is handed out, so a slow peer cannot block the loop in a read or write.
  m_connection.GetBinding().GetSocket().SetBlocking(false);
  m_pStream.reset(new Stream(m_connection.GetStream()));
}

Acceptor::Acceptor(Listener& listener) : m_listener(listener), m_acceptor(listener.GetListener()) { Watch(); }

// Waits either for the end of the listener's back-off or for the listening socket. When the timer
// fires it runs again and rechecks the time, since another acceptor may have begun a new back-off
// meanwhile.
void Acceptor::Watch() {
  const uint64_t until = m_listener.BackingOffUntil();
  if (QELTimeNow() < until) {
    m_resume.SetExpiry(until);
    m_watch.Reset(
        m_resume, [this] { Watch(); }, true);
    return;
  }
  // Level-triggered: stop watching once ready, or a connection left waiting
  // would wake the loop on every pass until someone takes it.
  m_watch.Reset(m_acceptor, [this] {
    m_watch.Remove();
    m_ready.Set();
  });
}

cls::connected::IConnection* Acceptor::NewConnection() {
  // Cleared before the attempt; Watch() below sets it again if more connections are queued.
  m_ready.Unset();
  Connection* c;
  try {
    c = new Connection(m_acceptor.MoveConnection());
  } catch (const network::Exception& e) {
    // Must precede Watch(), which then picks the timer. The connection is still queued, so
    // watching the socket at once would report it ready again and spin the loop.
    if (OutOfResources(e.GetCode())) m_listener.BackOff(e.GetCode());
    Watch();
    throw;
  }
  // The acceptor goes back to watching after success as after failure, so it can be used for the
  // next connection.
  Watch();
  return c;
}

void Acceptor::DeleteConnection(cls::connected::IConnection* connection) {
  auto* c = dynamic_cast<Connection*>(connection);
  // A null pointer or a connection of another layer fails the assertion; the same holds for the
  // casts in Cancel() and ReleaseEndpoint().
  QEL_ASSERT_MSG(c, "dynamic_cast<Connection*>(pConnection)");
  delete c;
}

void Listener::BackOff(QELRC code) {
  const uint64_t now = QELTimeNow();
  // Once per back-off: acceptors created meanwhile wait without trying.
  if (now < m_backoffUntil) return;
  // Acceptors already watching the socket are not moved; they see this time at their next Watch().
  m_backoffUntil = now + BACKOFF_NS;
  logging::ProcessLogFile::Warning("transport.tcp.Listener.Accept", "accept failed (0x%x), accepting paused for %u ms",
                                   unsigned(code), unsigned(BACKOFF_NS / 1000000));
}

void Listener::Cancel(cls::service::IAcceptor* acceptor) {
  auto* a = dynamic_cast<Acceptor*>(acceptor);
  QEL_ASSERT_MSG(a, "dynamic_cast<::transport::tcp::Acceptor*>(pAcceptor)");
  delete a;
}

// The initialiser of m_local reads m_binding, so the class must declare m_binding first.
ServerEndpoint::ServerEndpoint(network::Binding&& binding)
    : m_binding(std::move(binding)), m_local(network::tcp::Address(m_binding.GetAddress())) {}

IEndpoint* ServerTransport::AcquireEndpoint(const IAddress* address) {
  const auto* tcpAddress = dynamic_cast<const Address*>(address);
  // Tells a null address, which selects the default below, from an address of another layer, which
  // is a caller's error.
  QEL_ASSERT_MSG(!address || tcpAddress, "!pAddress || dynamic_cast<const ::transport::tcp::Address*>(pAddress)");
  network::tcp::Address local = tcpAddress ? tcpAddress->Get() : network::tcp::Address(m_protocol, 0);
  // A local object owns the socket until the endpoint takes it over, so a failure before then
  // releases it.
  network::Binding binding(network::Socket(m_protocol, m_type, false, true), local);
  return new ServerEndpoint(std::move(binding));
}

void ServerTransport::ReleaseEndpoint(IEndpoint* endpoint) {
  auto* e = dynamic_cast<ServerEndpoint*>(endpoint);
  QEL_ASSERT_MSG(e, "dynamic_cast<ServerEndpoint*>(pEndpoint)");
  delete e;
}

}  // namespace tcp
}  // namespace transport
