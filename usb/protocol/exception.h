// Failures of the USB-redirection protocol. A malformed or refused message is
// an InvalidPacketException naming why; short data stays the stream's own
// stream::IncompleteReadException.
#pragma once

#include <string>

#include "framework/exception/exception.h"

namespace usb::protocol {

class Exception : public exception::MessageException {
 public:
  explicit Exception(std::string message) : MessageException(std::move(message)) {}
};

class InvalidPacketException : public Exception {
 public:
  explicit InvalidPacketException(const std::string& reason)
      : Exception("Invalid packet exception: " + reason), m_reason(reason) {}
  const std::string& GetReason() const { return m_reason; }

 private:
  std::string m_reason;
};

}  // namespace usb::protocol
