/*
 * Echoes many connections at once on one event loop, without a thread per peer. Arm registers a
 * fresh acceptor, OnAcceptorReady turns it into a connection or a recorded failure and arms again,
 * and each connection gets a session whose readiness callback runs Pump. Sessions are owned by the
 * list and known elsewhere by raw pointer, so Drop is what ends one after a failure.
 */
#include "tests/tools/echoservice.h"

#include <utility>

#include "framework/network/exception.h"
#include "transport/tls/exception.h"
#include "transport/token/tokenserver.h"

namespace tools {

struct EchoService::Session {
  std::unique_ptr<transport::Connection> connection;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
  uint64_t filled = 0;
  // Bytes from written up to filled are still owed to the peer; when the two are equal, the buffer
  // is free for the next read.
  uint64_t written = 0;
  // Declared after connection, so it is destroyed first, while the stream it waits on still
  // exists.
  dispatch::Registration wait;
  bool waitingWrite = false;
};

std::string FailureName(std::exception_ptr e) {
  // Handlers are tried from the top, so a type derived from a later one has to stay above it.
  try {
    std::rethrow_exception(e);
  } catch (const transport::TimeoutException&) {
    return "timeout";
  } catch (const transport::token::AuthFailedException&) {
    return "token";
  } catch (const transport::tls::SSLProtocolException&) {
    return "tls";
  } catch (const transport::tls::SSLSysCallException&) {
    return "tls";
  } catch (const transport::tls::ConnectionShutdownException&) {
    return "tls";
  } catch (const stream::EOSException&) {
    return "eos";
  } catch (const network::Exception&) {
    return "network";
  } catch (...) {
    return "other";
  }
}

EchoService::EchoService(transport::ListenerBase& listener) : m_listener(listener) { Arm(); }

EchoService::~EchoService() {
  m_sessions.clear();
  // The wait is removed before the acceptor it was registered on is destroyed.
  m_acceptorReady.Remove();
  m_pAcceptor.reset();
}

void EchoService::Arm() {
  m_pAcceptor.reset(new transport::Acceptor(m_listener));
  m_acceptorReady.Add(*m_pAcceptor, [this] { OnAcceptorReady(); });
}

void EchoService::OnAcceptorReady() {
  m_acceptorReady.Remove();
  std::unique_ptr<transport::Acceptor> acceptor = std::move(m_pAcceptor);
  std::unique_ptr<transport::Connection> connection;
  try {
    connection.reset(new transport::Connection(std::move(*acceptor)));
  } catch (...) {
    // A listener that fails for ever (out of descriptors) must not grow this.
    if (m_failures.size() < MAX_FAILURES_KEPT) m_failures.push_back(FailureName(std::current_exception()));
    ++m_failureCount;
  }
  acceptor.reset();
  // Arming happens after a failure too, so one bad handshake does not end accepting.
  Arm();
  if (!connection) return;
  ++m_accepted;
  if (onConnection) onConnection(*connection);
  auto s = std::make_unique<Session>();
  s->connection = std::move(connection);
  Session* p = s.get();
  m_sessions.push_back(std::move(s));
  try {
    p->wait.Add(p->connection->AsStream().WaitableInput(), [this, p] { Pump(p); });
  } catch (...) {
    // A descriptor the loop cannot wait for ends this connection only.
    Drop(p);
  }
}

// Reads what arrived and writes it back; while the peer does not take it,
// reading stops, so a peer that stops reading holds at most one buffer here.
void EchoService::Pump(Session* s) {
  transport::Stream& stream = s->connection->AsStream();
  try {
    // Bounded, so that one fast peer does not hold up the others.
    for (int round = 0; round < 16; ++round) {
      // Owed bytes go out before anything is read. With 1000 filled and 400 taken by Write,
      // written becomes 400 and the throw leaves the loop to wait for output; the next call sends
      // the other 600.
      if (s->written < s->filled) {
        uint64_t n = stream.Write(buffer::Buffer(s->buffer.data() + s->written, s->filled - s->written));
        s->written += n;
        if (s->written < s->filled) throw stream::WouldBlockException();
        continue;
      }
      s->filled = s->written = 0;
      buffer::VarBuffer b(s->buffer.data(), 0, s->buffer.size());
      stream.Read(b);
      s->filled = b.Filled();
      if (s->filled == 0) break;
    }
  } catch (const stream::WouldBlockException&) {
  } catch (...) {
    // This destroys the session, so nothing after it may touch s or stream.
    Drop(s);
    return;
  }
  bool wantWrite = s->written < s->filled;
  // The registration is changed only when the direction changes, from waiting for input to waiting
  // for output or back.
  if (wantWrite != s->waitingWrite) {
    s->waitingWrite = wantWrite;
    try {
      if (wantWrite)
        s->wait.Reset(stream.WaitableOutput(), [this, s] { Pump(s); });
      else
        s->wait.Reset(stream.WaitableInput(), [this, s] { Pump(s); });
    } catch (...) {
      Drop(s);
    }
  }
}

void EchoService::Drop(Session* s) {
  for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
    if (it->get() == s) {
      m_sessions.erase(it);
      return;
    }
  }
}

}  // namespace tools
