// Host names to addresses. Blocks the thread for the look-up.
#pragma once

#include <list>
#include <string>

#include "framework/network/address.h"

namespace network {
namespace tcp {

class Resolver {
 public:
  typedef std::list<Address> AddressList;

  // Every address, once per socket type, in look-up order. An empty list
  // when the name has none; network::Exception when the look-up fails.
  static AddressList FromHostname(const std::string& host, unsigned short port);
  // Addresses of one protocol, stream sockets only.
  static AddressList FromHostname(const std::string& host, unsigned short port, network::Address::Protocol protocol);
};

}  // namespace tcp
}  // namespace network
