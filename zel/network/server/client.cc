/*
 * One connected client is served as a display: drawing, cursor and size calls are handed to an
 * encoder, which writes through a stream multiplexer to the TLS stream or the plain connection.
 * Construction builds these layers from the socket upwards, tunes the socket and then watches for
 * the multiplexer to end, which triggers the disconnect callback.
 */
#include "zel/network/server/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <climits>
#include <cstdlib>
#include <utility>

#include "framework/logging/processlogfile.h"
#include "transport/ssl/stream.h"

namespace zel {
namespace network {
namespace server {

namespace {

const char* const CLIENT = "zel.network.server.client";

// Returns a reference into one of its arguments, so the constructor passes the members, not the
// moved-from parameters, and both must outlive the multiplexer.
const stream::WaitableIOStream& StreamOf(::network::Connection& connection,
                                         const std::unique_ptr<ssl::stream::WaitableServerStream>& tls) {
  if (tls) return *tls;
  return connection.GetStream();
}

}  // namespace

// Reads the kernel's smoothed round-trip time, in microseconds; 0 is returned when the query
// fails.
uint64_t ConnectionInfo::Latency() {
  struct tcp_info info = {};
  socklen_t length = sizeof info;
  if (getsockopt(m_socket.GetDescriptor(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return FromRoundTrip(info.tcpi_rtt);
}

Client::Client(::network::Connection&& connection, std::unique_ptr<ssl::stream::WaitableServerStream> tls,
               Disconnected disconnected)
    : m_connection(std::move(connection)),
      m_info(m_connection.GetBinding().GetSocket()),
      m_disconnected(std::move(disconnected)),
      m_tls(std::move(tls)),
      m_mux(StreamOf(m_connection, m_tls)),
      m_encoder(m_mux, m_info),
      m_sizes(*this) {
  TuneSocket();
  m_encoder.AsDisplaySurface().AsSizeManager().Attach(*this);
  m_ended.AddOnce(m_mux, [this] { OnEnded(); });
}

Client::~Client() {
  // Removed first, since the registered lambda holds this and must not run during teardown.
  m_ended.Remove();
  m_encoder.AsDisplaySurface().AsSizeManager().Detach();
}

void Client::TuneSocket() {
  ::network::SocketBase& socket = m_connection.GetBinding().GetSocket();
  const char* blocking = getenv(BLOCKING_VARIABLE);
  // Unset, zero or non-numeric text all mean non-blocking.
  m_blocking = blocking && strtol(blocking, nullptr, 10) != 0;
  socket.SetBlocking(m_blocking ? 1 : 0);
  logging::ProcessLogFile::Info(CLIENT, "%sblocking connection", m_blocking ? "" : "non-");

  // A value below 1 leaves the system's buffers alone.
  const char* size = getenv(SEND_BUFFER_SIZE_VARIABLE);
  // The default applies only when the variable is unset; non-numeric text reads as 0 and leaves
  // the buffers alone.
  long n = size ? strtol(size, nullptr, 10) : DEFAULT_SEND_BUFFER_SIZE;
  if (n >= 1) {
    const int bytes = n > INT_MAX ? INT_MAX : int(n);
    const int fd = socket.GetDescriptor();
    // Limits how much unsent data may queue before the socket stops reporting itself writable.
    // Failures of either call are ignored, and the connection goes on with the system's values.
    setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
  // Turns off Nagle's algorithm, so small writes are not held back to be merged.
  socket.SetNoDelay(1);
}

void Client::OnEnded() {
  // The callback may take the client out of every list; it runs last.
  Disconnected disconnected = m_disconnected;
  // Calls the local copy: if the callback destroys the client, m_disconnected goes with it, and a
  // function object must not be destroyed while it runs.
  disconnected(*this);
}

void Client::CursorDefine(CursorId id, const cursor::Animation& shape) {
  m_encoder.AsDisplaySurface().CursorDefine(id, shape);
}

void Client::CursorSet(CursorId id) { m_encoder.AsDisplaySurface().CursorSet(id); }

void Client::Render(IAction::Id id, const ZEL& primitive) {
  m_encoder.AsDisplaySurface().AsSurface().Render(id, primitive);
}

int64_t Client::TimeToReady() { return m_encoder.AsDisplaySurface().AsSurface().TimeToReady(); }

waitable::WaitObject Client::AsWaitObject() { return m_encoder.AsDisplaySurface().AsSurface().AsWaitObject(); }

// Carries sizes towards the encoder; events the other way reach the Client itself, attached in the
// constructor.
void Client::Sizes::SurfaceResize(common::graphics::Extent size) {
  m_owner.m_encoder.AsDisplaySurface().AsSizeManager().SurfaceResize(size);
}

}  // namespace server
}  // namespace network
}  // namespace zel
