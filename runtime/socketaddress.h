// Socket addresses (IPv4 and IPv6 with a port) and host-name look-ups.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/posixsocketaddressinternal.h"
#include "runtime/qel.h"

typedef _QELSocketAddressInternal QELSocketAddress;

enum _QELSocketAddressProtocolVersion : int {
  QEL_SOCKET_ADDRESS_IPV4 = 0,
  QEL_SOCKET_ADDRESS_IPV6 = 1,
};

enum _QELSocketAddressType : int {
  QEL_SOCKET_ADDRESS_STREAM = 0,
  QEL_SOCKET_ADDRESS_DATAGRAM = 1,
};

// The any address (0.0.0.0 or ::) with the port; the caller zeroes the record.
QELRC QELSocketAddressGetAddressAny(QELSocketAddress* address, int version, uint16_t port);
// The loopback address (127.0.0.1 or ::1) with the port.
QELRC QELSocketAddressGetAddressLoopback(QELSocketAddress* address, int version, uint16_t port);
// 0 for IPv4, 1 for IPv6; an address of no known family gives the unsupported code.
QELRC QELSocketAddressGetProtocolVersion(const QELSocketAddress* address, int* version);
QELRC QELSocketAddressGetPort(const QELSocketAddress* address, uint16_t* port);
QELRC QELSocketAddressSetPort(QELSocketAddress* address, uint16_t port);
// Same family, port and address bytes.
QELBool QELSocketAddressIsEqual(const QELSocketAddress* a, const QELSocketAddress* b);
// Length of the family's sockaddr (16 or 28).
size_t QELSocketAddressGetLength(const QELSocketAddress* address);
// Text form "a.b.c.d:port" or "[v6]:port" into out (at least 64 bytes).
QELRC QELSocketAddressToString(const QELSocketAddress* address, char* out, size_t size);

// Name look-ups. On entry *count is the room of the array; with a null array
// nothing is stored and *count becomes the number of addresses found (to size
// the array). With an array, *count becomes the number stored, never more than
// the room; QELRC_MORE says that further addresses did not fit.
QELRC QELSocketAddressesGetFromHostname(const char* host, uint16_t port, QELSocketAddress* out, size_t* count);
QELRC QELSocketAddressesGetFromHostnameForVersion(const char* host, uint16_t port, int version, int type,
                                                  QELSocketAddress* out, size_t* count);

// getaddrinfo failures mapped to codes.
QELRC QELSocketMapAddrInfoError(int eai);
