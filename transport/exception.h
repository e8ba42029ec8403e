// Failures of the transport layers. Thrown by value, caught by reference.
#pragma once

#include <string>

#include "framework/exception/exception.h"

namespace transport {

class Exception : public exception::Exception {};

// Applications catch this one for every property failure.
class PropertyException : public Exception {};
class UnknownPropertyException : public PropertyException {};
class ReadOnlyPropertyException : public PropertyException {};

// A property read back a value outside its vocabulary.
class InvalidPropertyValueException : public PropertyException {
 public:
  explicit InvalidPropertyValueException(std::string value) : m_value(std::move(value)) {}
  const std::string& GetValue() const { return m_value; }

 private:
  std::string m_value;
};

// NewConnection() on an acceptor that holds neither a connection nor a failure.
class NotReadyException : public Exception {};

// A negotiation did not finish within its time limit.
class TimeoutException : public Exception {};

}  // namespace transport
