// The exception tree. Exceptions are plain classes thrown by value and caught
// by reference; the class decides the handler.
#pragma once

#include <cstdint>
#include <string>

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

namespace file {

class Exception : public exception::RCException {
 public:
  explicit Exception(QELRC code) : RCException(code) {}
};

class NotFoundException : public Exception {
 public:
  NotFoundException() : Exception(QELRC(0x80020002u)) {}
};

class ExistsException : public Exception {
 public:
  ExistsException() : Exception(QELRC(0x80020001u)) {}
};

}  // namespace file

namespace memory {

class OutOfMemoryException : public exception::RCException {
 public:
  OutOfMemoryException() : RCException(QELRC_OUT_OF_MEMORY) {}
};

}  // namespace memory

namespace buffer {

class BufferException : public exception::RCException {
 public:
  explicit BufferException(QELRC code) : RCException(code) {}
};

class IndexOutOfBoundsException : public BufferException {
 public:
  IndexOutOfBoundsException() : BufferException(QELRC_OUT_OF_RANGE) {}
};

}  // namespace buffer

namespace stream {

class StreamException : public exception::Exception {};
class WouldBlockException : public StreamException {};
class IncompleteReadException : public StreamException {};
class IncompleteWriteException : public StreamException {};

class PacketizedReadException : public StreamException {
 public:
  explicit PacketizedReadException(uint64_t size) : m_size(size) {}
  uint64_t GetSize() const { return m_size; }

 private:
  uint64_t m_size;
};

// Private base: a handler for stream conditions (or for every exception)
// does not see an end of stream.
class EOSException : private StreamException {};

}  // namespace stream

namespace set {

class SetException : public exception::Exception {};
class NoElementException : public SetException {};
class EmptyException : public SetException {};
class FullException : public SetException {};

}  // namespace set
