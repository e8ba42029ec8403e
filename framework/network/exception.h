// The network branch of the exception tree: failures of sockets and socket
// streams carry the socket family's code.
#pragma once

#include "framework/exception/exception.h"
#include "runtime/qel.h"

namespace network {

class Exception : public exception::RCException {
 public:
  explicit Exception(QELRC code) : RCException(code) {}
};

// Private base: generic network or root handlers must not catch a failed
// name look-up.
class NameResolutionException : private Exception {
 public:
  explicit NameResolutionException(QELRC code = QELRC_NAME_NOT_RESOLVED) : Exception(code) {}
  using Exception::GetCode;
};

}  // namespace network
