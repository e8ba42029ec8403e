// The root of the exception tree. Exceptions are plain classes thrown by
// value and caught by reference; the class decides the handler. Each module
// declares its own branch in its own header.
#pragma once

#include <string>
#include <utility>

#include "runtime/qel.h"

namespace exception {

class Exception {};

class RCException : public Exception {
 public:
  explicit RCException(QELRC code) : m_code(code) {}
  QELRC GetCode() const { return m_code; }

 private:
  QELRC m_code;
};

class MessageException : public Exception {
 public:
  explicit MessageException(std::string message) : m_message(std::move(message)) {}
  const std::string& GetMessage() const { return m_message; }

 private:
  std::string m_message;
};

}  // namespace exception
