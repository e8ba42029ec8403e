/*
 * Turns a host name into a list of TCP addresses through the runtime's look-up. Both public
 * overloads wrap their runtime call in a lambda and share one helper, which asks for the count,
 * makes room and then fetches the records. A negative result from either call raises
 * network::Exception.
 */
#include "framework/network/resolver.h"

#include <cstring>
#include <functional>
#include <vector>

#include "framework/network/exception.h"

namespace network {
namespace tcp {

namespace {

typedef std::function<QELRC(QELSocketAddress*, size_t*)> Lookup;

Resolver::AddressList FromHostnameT(const Lookup& lookup) {
  size_t count = 0;
  // A null array asks for the count alone.
  QELRC rc = lookup(nullptr, &count);
  if (rc < 0) throw Exception(rc);
  Resolver::AddressList list;
  if (count == 0) return list;
  std::vector<QELSocketAddress> records(count);
  for (QELSocketAddress& r : records) std::memset(&r, 0, sizeof(r));
  // Goes in as the room available and comes back as the number stored. With room for 3 and 2
  // stored, the list gets 2 entries.
  size_t filled = count;
  rc = lookup(records.data(), &filled);
  if (rc < 0) throw Exception(rc);
  // The look-up reports what it stored, never more than the room given.
  for (size_t i = 0; i < filled && i < count; ++i) list.push_back(Address(records[i]));
  return list;
}

}  // namespace

Resolver::AddressList Resolver::FromHostname(const std::string& host, unsigned short port) {
  // Capturing by reference is fine because the helper makes both calls before it returns.
  return FromHostnameT([&](QELSocketAddress* out, size_t* count) {
    return QELSocketAddressesGetFromHostname(host.c_str(), port, out, count);
  });
}

Resolver::AddressList Resolver::FromHostname(const std::string& host, unsigned short port,
                                             network::Address::Protocol protocol) {
  return FromHostnameT([&](QELSocketAddress* out, size_t* count) {
    return QELSocketAddressesGetFromHostnameForVersion(host.c_str(), port, int(protocol), QEL_SOCKET_ADDRESS_STREAM,
                                                       out, count);
  });
}

}  // namespace tcp
}  // namespace network
