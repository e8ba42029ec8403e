/*
 * Builds, reads, compares and prints IPv4 and IPv6 addresses, and looks up host names. The family
 * field decides through which sockaddr layout the rest of the record is read: filling and look-ups
 * set it, and the port, length and comparison calls assert it before casting. Ports are passed in
 * host byte order and stored in network order. Both look-ups share one walk over the getaddrinfo
 * list and differ in the hints they pass.
 */
#include "runtime/socketaddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>

#include "runtime/socketerrno.h"

namespace {

// On Linux 2 is AF_INET and 10 is AF_INET6. A record that was zeroed but not filled has family 0
// and aborts.
void AssertFamily(const QELSocketAddress* addr) {
  QEL_ASSERT_MSG(addr->addr.ss_family == 2 || addr->addr.ss_family == 10,
                 "addr->addr.ss_family == 2 || addr->addr.ss_family == 10");
}

// Writes only family, port and address. The IPv6 scope id keeps whatever the record held and takes
// part in comparison, so the record has to be zeroed beforehand. An unknown version leaves it
// untouched.
QELRC Fill(QELSocketAddress* address, int version, uint16_t port, bool loopback) {
  if (version == QEL_SOCKET_ADDRESS_IPV4) {
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&address->addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    return QELRC_OK;
  }
  if (version == QEL_SOCKET_ADDRESS_IPV6) {
    sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&address->addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = loopback ? in6addr_loopback : in6addr_any;
    return QELRC_OK;
  }
  return QELRC_SOCKET_UNSUPPORTED;
}

// Walks the list; entries of other families are skipped by both the counting
// and the storing call, so the two agree.
QELRC Lookup(const char* host, uint16_t port, const addrinfo* hints, QELSocketAddress* out, size_t* count) {
  addrinfo* list = nullptr;
  // No service is passed, so the port is put in by hand for each stored address. On failure *count
  // keeps its value.
  int eai = getaddrinfo(host, nullptr, hints, &list);
  if (eai != 0) return QELSocketMapAddrInfoError(eai);
  size_t room = *count;
  size_t found = 0;
  size_t stored = 0;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (!ai->ai_addr || (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)) continue;
    size_t len = ai->ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // Guards the memcpy below from reading past an entry shorter than its family's sockaddr.
    if (ai->ai_addrlen < len) continue;
    if (out && stored < room) {
      QELSocketAddress* a = &out[stored];
      // Clears the storage beyond the 16 or 28 bytes that are copied.
      memset(a, 0, sizeof(*a));
      memcpy(&a->addr, ai->ai_addr, len);
      // Has to follow the copy, because setting the port asserts the family.
      QELSocketAddressSetPort(a, port);
      ++stored;
    }
    // Counts addresses beyond the room too. With room 2 and 3 usable addresses, stored ends at 2
    // and found at 3, which gives QELRC_MORE.
    ++found;
  }
  freeaddrinfo(list);
  if (!out) {
    *count = found;
    return QELRC_OK;
  }
  *count = stored;
  return found > stored ? QELRC_MORE : QELRC_OK;
}

}  // namespace

QELRC QELSocketAddressGetAddressAny(QELSocketAddress* address, int version, uint16_t port) {
  return Fill(address, version, port, false);
}

QELRC QELSocketAddressGetAddressLoopback(QELSocketAddress* address, int version, uint16_t port) {
  return Fill(address, version, port, true);
}

// Reports an unknown family as a code rather than asserting, so it can be used to test a record
// before the asserting calls.
QELRC QELSocketAddressGetProtocolVersion(const QELSocketAddress* address, int* version) {
  switch (address->addr.ss_family) {
    case AF_INET:
      *version = QEL_SOCKET_ADDRESS_IPV4;
      return QELRC_OK;
    case AF_INET6:
      *version = QEL_SOCKET_ADDRESS_IPV6;
      return QELRC_OK;
    default:
      return QELRC_SOCKET_UNSUPPORTED;
  }
}

QELRC QELSocketAddressGetPort(const QELSocketAddress* address, uint16_t* port) {
  AssertFamily(address);
  if (address->addr.ss_family == AF_INET)
    *port = ntohs(reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_port);
  else
    *port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_port);
  return QELRC_OK;
}

QELRC QELSocketAddressSetPort(QELSocketAddress* address, uint16_t port) {
  AssertFamily(address);
  if (address->addr.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&address->addr)->sin_port = htons(port);
  else
    reinterpret_cast<sockaddr_in6*>(&address->addr)->sin6_port = htons(port);
  return QELRC_OK;
}

QELBool QELSocketAddressIsEqual(const QELSocketAddress* a, const QELSocketAddress* b) {
  AssertFamily(a);
  AssertFamily(b);
  if (a->addr.ss_family != b->addr.ss_family) return false;
  if (a->addr.ss_family == AF_INET) {
    const sockaddr_in* x = reinterpret_cast<const sockaddr_in*>(&a->addr);
    const sockaddr_in* y = reinterpret_cast<const sockaddr_in*>(&b->addr);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  // The scope id counts because the same link-local address on two interfaces names two different
  // peers. Flow information is ignored.
  const sockaddr_in6* x = reinterpret_cast<const sockaddr_in6*>(&a->addr);
  const sockaddr_in6* y = reinterpret_cast<const sockaddr_in6*>(&b->addr);
  return x->sin6_port == y->sin6_port && memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(x->sin6_addr)) == 0 &&
         x->sin6_scope_id == y->sin6_scope_id;
}

size_t QELSocketAddressGetLength(const QELSocketAddress* address) {
  AssertFamily(address);
  return address->addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

QELRC QELSocketAddressToString(const QELSocketAddress* address, char* out, size_t size) {
  char host[INET6_ADDRSTRLEN] = "";
  uint16_t port = 0;
  int version = 0;
  // Checked first, so that a bad family returns a code and never reaches the assertion in the port
  // call.
  if (QELSocketAddressGetProtocolVersion(address, &version) < 0) return QELRC_SOCKET_UNSUPPORTED;
  QELSocketAddressGetPort(address, &port);
  const void* src = version == QEL_SOCKET_ADDRESS_IPV4
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr);
  if (!inet_ntop(address->addr.ss_family, src, host, sizeof(host))) return QELRC_FAILURE;
  int n = version == QEL_SOCKET_ADDRESS_IPV4 ? snprintf(out, size, "%s:%u", host, port)
                                             : snprintf(out, size, "[%s]:%u", host, port);
  return n < 0 || size_t(n) >= size ? QELRC_OUT_OF_RANGE : QELRC_OK;
}

QELRC QELSocketAddressesGetFromHostname(const char* host, uint16_t port, QELSocketAddress* out, size_t* count) {
  addrinfo hints;
  // Zeroed hints ask for any family and any socket type. The list may then hold one address
  // several times, once per socket type, and repeats are not removed.
  memset(&hints, 0, sizeof(hints));
  return Lookup(host, port, &hints, out, count);
}

QELRC QELSocketAddressesGetFromHostnameForVersion(const char* host, uint16_t port, int version, int type,
                                                  QELSocketAddress* out, size_t* count) {
  if ((version != QEL_SOCKET_ADDRESS_IPV4 && version != QEL_SOCKET_ADDRESS_IPV6) ||
      (type != QEL_SOCKET_ADDRESS_STREAM && type != QEL_SOCKET_ADDRESS_DATAGRAM))
    return QELRC_SOCKET_UNSUPPORTED;
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = version == QEL_SOCKET_ADDRESS_IPV4 ? AF_INET : AF_INET6;
  // Naming one socket type keeps an address from being listed again for the others.
  hints.ai_socktype = type == QEL_SOCKET_ADDRESS_STREAM ? SOCK_STREAM : SOCK_DGRAM;
  return Lookup(host, port, &hints, out, count);
}

// Codes without a case, EAI_SYSTEM among them, give the general failure; errno is not consulted.
QELRC QELSocketMapAddrInfoError(int eai) {
  switch (eai) {
    case EAI_NONAME:
      return QELRC_SOCKET_EAI_NONAME;
    case EAI_AGAIN:
      return QELRC_SOCKET_EAI_AGAIN;
    case EAI_FAIL:
      return QELRC_SOCKET_EAI_FAIL;
    case EAI_MEMORY:
      return QELRC_OUT_OF_MEMORY;
    default:
      return QELRC_FAILURE;
  }
}
