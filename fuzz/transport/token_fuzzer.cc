// The token layer's reader over arbitrary peer bytes arriving in arbitrary
// pieces: it must read exactly the header and the announced token, never
// beyond, and decide only once the token is whole.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "framework/buffer/buffer.h"
#include "transport/token/listener.h"

namespace {

// Yields the peer's bytes in pieces whose sizes come from the input;
// a piece of size 0 is a moment with nothing to read.
class PieceStream : public stream::IInputStream {
 public:
  PieceStream(const uint8_t* data, size_t size, const uint8_t* pieces, size_t pieceCount)
      : m_data(data), m_size(size), m_pieces(pieces), m_pieceCount(pieceCount) {}
  void Read(buffer::VarBuffer& b) override {
    if (b.Room() == 0) abort();  // the reader never asks with a full buffer
    if (m_at == m_size) throw stream::EOSException();
    size_t piece = m_pieceCount ? m_pieces[m_next++ % m_pieceCount] : 255;
    if (piece == 0) throw stream::WouldBlockException();
    size_t n = piece;
    if (n > b.Room()) n = size_t(b.Room());
    if (n > m_size - m_at) n = m_size - m_at;
    memcpy(b.End(), m_data + m_at, n);
    b.AddFilled(n);
    m_at += n;
  }
  size_t Consumed() const { return m_at; }

 private:
  const uint8_t* m_data;
  size_t m_size;
  const uint8_t* m_pieces;
  size_t m_pieceCount;
  size_t m_next = 0;
  size_t m_at = 0;
};

class FixedTokenServer : public transport::token::ITokenServer {
 public:
  buffer::HeapBuffer GetToken() const override { return buffer::HeapBuffer(buffer::Buffer("zel!", 4)); }
  bool IsValid(const transport::token::Token& t) const override {
    return t.length == 4 && memcmp(t.data, "zel!", 4) == 0;
  }
  bool IsValid(const buffer::Buffer& b) const override {
    return IsValid(transport::token::Token{b.Data(), size_t(b.Size())});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t pieceCount = data[0] % 16;
  if (size < 1 + pieceCount) return 0;
  const uint8_t* pieces = data + 1;
  const uint8_t* peer = data + 1 + pieceCount;
  size_t peerSize = size - 1 - pieceCount;

  using N = transport::token::ConnectionNegotiator;
  FixedTokenServer server;
  PieceStream in(peer, peerSize, pieces, pieceCount);
  uint8_t header[2] = {0, 0};
  buffer::VarBuffer headerBuffer(header, 0, 2);
  std::vector<uint8_t> token;
  buffer::VarBuffer tokenBuffer;
  // Each step with something to read takes at least one byte.
  for (size_t steps = 0; steps < 2 * (peerSize + 1) * (pieceCount + 1); ++steps) {
    N::Step step;
    try {
      step = N::Feed(in, header, headerBuffer, token, tokenBuffer, server);
    } catch (const stream::EOSException&) {
      return 0;
    }
    if (step == N::Step::MORE) continue;
    size_t n = size_t(header[0]) | size_t(header[1]) << 8;
    if (in.Consumed() != 2 + n) abort();  // read beyond the token
    bool valid = n == 4 && memcmp(peer + 2, "zel!", 4) == 0;
    if ((step == N::Step::VALID) != valid) abort();
    return 0;
  }
  return 0;
}
