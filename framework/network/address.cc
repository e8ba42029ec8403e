/*
 * Wraps the runtime's socket address record in value types and hands the work on it to the
 * runtime's functions. The general class takes any record, while the tcp class asserts on
 * construction that the family is IPv4 or IPv6. Failures surface differently: GetProtocol raises,
 * ToString falls back to a placeholder.
 */
#include "framework/network/address.h"

#include <cstring>

#include "framework/network/exception.h"

namespace network {

Address::Address() { std::memset(&m_address, 0, sizeof(m_address)); }

bool Address::operator==(const Address& other) const { return QELSocketAddressIsEqual(&m_address, &other.m_address); }

Address::Protocol Address::GetProtocol() const {
  int version = 0;
  QELRC rc = QELSocketAddressGetProtocolVersion(&m_address, &version);
  if (rc < 0) throw Exception(rc);
  return Protocol(version);
}

std::string Address::ToString() const {
  char text[96];
  if (QELSocketAddressToString(&m_address, text, sizeof(text)) < 0) return "?";
  return text;
}

namespace tcp {

namespace {
bool IsIp(network::Address::Protocol p) {
  return p == network::Address::Protocol::IPV4 || p == network::Address::Protocol::IPV6;
}
}  // namespace

Address::Address(Protocol protocol, Port port) {
  QEL_ASSERT_MSG(protocol == Protocol::IPV4 || protocol == Protocol::IPV6,
                 "protocol == Protocol::IPV4 || protocol == Protocol::IPV6");
  // The enumerators are defined from the runtime's constants, so the cast needs no mapping.
  QELSocketAddressGetAddressAny(&m_address, int(protocol), port);
}

// The base copies the record first and the check then runs on that copy. The version starts at -1,
// which is neither family, so a stale value cannot pass.
Address::Address(const network::Address& other) : network::Address(other) {
  int version = -1;
  QEL_ASSERT_MSG(QELSocketAddressGetProtocolVersion(&m_address, &version) == 0 && IsIp(Protocol(version)),
                 "(GetProtocol() == Protocol::IPV4 || GetProtocol() == Protocol::IPV6)");
}

Address::Address(const QELSocketAddress& address) : network::Address(address) {
  int version = -1;
  QEL_ASSERT_MSG(QELSocketAddressGetProtocolVersion(&m_address, &version) == 0 && IsIp(Protocol(version)),
                 "(GetProtocol() == Protocol::IPV4 || GetProtocol() == Protocol::IPV6)");
}

Address Address::Loopback(Protocol protocol, Port port) {
  Address a(protocol, port);
  QELSocketAddressGetAddressLoopback(&a.m_address, int(protocol), port);
  return a;
}

// The runtime's result is not looked at; port starts at 0 so that it has a defined value.
Address::Port Address::GetPort() const {
  Port port = 0;
  QELSocketAddressGetPort(&m_address, &port);
  return port;
}

void Address::SetPort(Port port) { QELSocketAddressSetPort(&m_address, port); }

}  // namespace tcp
}  // namespace network
