/*
 * Fills a session token from OpenSSL's random generator and compares offered tokens against it.
 */
#include "transport/token/tokenserver.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace transport {
namespace token {

SimpleTokenServer::SimpleTokenServer(size_t length) : m_token(length) {
  if (length > 0 && RAND_bytes(m_token.Data(), int(length)) != 1) throw InsufficientRandomness();
}

bool SimpleTokenServer::IsValid(const Token& token) const {
  // Lengths must agree first: the comparison below reads token.length bytes from both sides.
  if (token.length != m_token.Size()) return false;
  if (token.length == 0) return true;
  return CRYPTO_memcmp(token.data, m_token.Data(), token.length) == 0;
}

}  // namespace token
}  // namespace transport
