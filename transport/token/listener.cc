/*
 * Checks the token that opens a connection and wraps the layer's endpoints and listeners around
 * the lower ones. OnRead runs when the lower stream has input and passes the negotiator's members
 * to Feed, which keeps its progress in the two buffers between calls. The outcome is a new
 * Connection or a failure. Listeners and negotiators refer to the address inside their endpoint,
 * so the endpoint must outlive them.
 */
#include "transport/token/listener.h"

#include <algorithm>
#include <utility>

namespace transport {
namespace token {

ConnectionNegotiator::Step ConnectionNegotiator::Feed(stream::IInputStream& in, uint8_t header[2],
                                                      buffer::VarBuffer& headerBuffer, std::vector<uint8_t>& token,
                                                      buffer::VarBuffer& tokenBuffer, const ITokenServer& server) {
  try {
    if (headerBuffer.Filled() < 2) {
      in.Read(headerBuffer);
      if (headerBuffer.Filled() < 2) return Step::MORE;
      // Low byte first: header bytes 0x01 0x02 give 1 + 512 = 513. The largest length is 65535.
      size_t n = size_t(header[0]) | (size_t(header[1]) << 8);
      token.assign(n, 0);
      // The buffer points into the vector, which must not be resized until the token is checked.
      // Capacity n stops the read at the token's end.
      tokenBuffer = buffer::VarBuffer(token.data(), 0, n);
      if (n > 0) in.Read(tokenBuffer);
    } else {
      in.Read(tokenBuffer);
    }
  } catch (const stream::WouldBlockException&) {
    // Not a failure: the next call resumes with the header or the token, depending on how full
    // headerBuffer is.
    return Step::MORE;
  }
  // A zero length gets past this at once, 0 of 0 bytes, and leaves the server to judge an empty
  // token.
  if (tokenBuffer.Filled() < tokenBuffer.Capacity()) return Step::MORE;
  return server.IsValid(Token{token.data(), token.size()}) ? Step::VALID : Step::INVALID;
}

void ConnectionNegotiator::StartNegotiation() {
  NegotiatingAcceptor::StartNegotiation();
  m_read.Add(m_pLowerConnection->AsStream().WaitableInput(), [this] { OnRead(); });
}

void ConnectionNegotiator::StopNegotiation() {
  // The reverse of the start: the read callback goes before the base class stops.
  m_read.Remove();
  NegotiatingAcceptor::StopNegotiation();
}

void ConnectionNegotiator::OnRead() {
  Step step;
  try {
    step = Feed(m_pLowerConnection->AsStream(), m_header, m_headerBuffer, m_token, m_tokenBuffer,
                m_address.GetTokenServer());
  } catch (...) {
    NegotiationFailed(std::current_exception());
    return;
  }
  if (step == Step::MORE) return;
  // The received bytes are not kept once checked.
  std::fill(m_token.begin(), m_token.end(), 0);
  if (step == Step::INVALID) {
    NegotiationFailed(std::make_exception_ptr(InvalidTokenException()));
    return;
  }
  Succeeded(new Connection(m_pLowerConnection));
}

cls::service::IListener* ServerEndpoint::Listen(size_t backlog) {
  return ListenOver<Listener>(*m_pLower, backlog,
                              [this](cls::service::IListener* lower) { return new Listener(lower, m_address); });
}

void ServerEndpoint::Cancel(cls::service::IListener* listener) { CancelOver<Listener>(*m_pLower, listener); }

IEndpoint* ServerTransport::AcquireEndpoint(const IAddress* address) {
  const auto* a = dynamic_cast<const ServerEndpointAddress*>(address);
  QEL_ASSERT_MSG(a, "dynamic_cast<const ServerEndpointAddress*>(pAddress)");
  IEndpoint* lower = Lower().AcquireEndpoint(a->Lower());
  auto* lowerServer = dynamic_cast<cls::service::IServerEndpoint*>(lower);
  QEL_ASSERT_MSG(lowerServer, "pEndpoint");
  return new ServerEndpoint(lowerServer, *a);
}

void ServerTransport::ReleaseEndpoint(IEndpoint* endpoint) { ReleaseOver<ServerEndpoint>(Lower(), endpoint); }

}  // namespace token
}  // namespace transport
