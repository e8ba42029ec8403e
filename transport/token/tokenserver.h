// Session tokens: a fresh random token and its constant-time check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/buffer/buffer.h"
#include "transport/exception.h"

namespace transport {
namespace token {

class Exception : public transport::Exception {};
class AuthFailedException : public Exception {};
// Given to NegotiationFailed when a whole token does not match; a failed read passes on its own
// exception instead.
class InvalidTokenException : public AuthFailedException {};
// RAND_bytes could not fill a new token.
class InsufficientRandomness : public Exception {};

// A borrowed view: data must stay valid for the whole IsValid call.
struct Token {
  const uint8_t* data;
  size_t length;
};

class ITokenServer {
 public:
  virtual buffer::HeapBuffer GetToken() const = 0;
  virtual bool IsValid(const Token& token) const = 0;
  virtual bool IsValid(const buffer::Buffer& token) const = 0;
  virtual ~ITokenServer() = default;
};

// The token is drawn once, in the constructor, so the object that hands it out must also be the
// one that checks it.
class SimpleTokenServer : public ITokenServer {
 public:
  // In bytes. The listener's u16 length field can announce at most 65535, so a longer token could
  // not match there.
  static constexpr size_t DEFAULT_LENGTH = 128;
  explicit SimpleTokenServer(size_t length = DEFAULT_LENGTH);
  buffer::HeapBuffer GetToken() const override { return buffer::HeapBuffer(m_token.AsBuffer()); }
  bool IsValid(const Token& token) const override;
  bool IsValid(const buffer::Buffer& token) const override {
    return IsValid(Token{token.Data(), size_t(token.Size())});
  }

 private:
  buffer::HeapBuffer m_token;
};

}  // namespace token
}  // namespace transport
