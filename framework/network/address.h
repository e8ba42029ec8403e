// Socket addresses as value types.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/socketaddress.h"

namespace network {

class Address {
 public:
  enum class Protocol : int { IPV4 = QEL_SOCKET_ADDRESS_IPV4, IPV6 = QEL_SOCKET_ADDRESS_IPV6 };
  enum class Type : int { STREAM = QEL_SOCKET_ADDRESS_STREAM, DATAGRAM = QEL_SOCKET_ADDRESS_DATAGRAM };

  Address();  // all zero: no family
  explicit Address(const _QELSocketAddressInternal& address) : m_address(address) {}
  Address(const Address& other) = default;
  Address& operator=(const Address& other) = default;
  virtual ~Address() = default;

  bool operator==(const Address& other) const;
  bool operator!=(const Address& other) const { return !(*this == other); }

  // Raises network::Exception for an address of no known family.
  Protocol GetProtocol() const;
  // "a.b.c.d:port" or "[v6]:port"; "?" for an address of no known family.
  std::string ToString() const;

  const QELSocketAddress& AsQELSocketAddress() const { return m_address; }
  QELSocketAddress& AsQELSocketAddress() { return m_address; }

 protected:
  QELSocketAddress m_address;
};

namespace tcp {

class Address : public network::Address {
 public:
  typedef uint16_t Port;

  // The any address of the family with the port.
  Address(Protocol protocol, Port port);
  Address(const network::Address& other);  // NOLINT: implicit, a checked copy
  explicit Address(const QELSocketAddress& address);

  // The loopback address of the family with the port.
  static Address Loopback(Protocol protocol, Port port);

  Port GetPort() const;
  void SetPort(Port port);
};

namespace ipv4 {

class Address : public tcp::Address {
 public:
  explicit Address(Port port) : tcp::Address(Protocol::IPV4, port) {}
};

}  // namespace ipv4
}  // namespace tcp
}  // namespace network
