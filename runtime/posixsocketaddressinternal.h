// The address record's layout on POSIX: socket-address storage holding a
// sockaddr_in or a sockaddr_in6, port in network byte order.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

struct _QELSocketAddressInternal {
  struct sockaddr_storage addr;
};

static_assert(sizeof(_QELSocketAddressInternal) == 128, "address record is 128 bytes");
