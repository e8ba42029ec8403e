#include "framework/encoding/encoding.h"

namespace encoding {

uint64_t EncodingStream::Write(const buffer::Buffer& b) {
  // An empty field is complete as it is, even at the very end of a full target.
  if (b.Size() == 0) return 0;
  uint64_t n = m_pTarget->Write(b);
  if (n < b.Size()) throw stream::IncompleteWriteException();
  return b.Size();
}

void DecodingStream::Read(buffer::VarBuffer& b) {
  if (b.Filled() >= b.Capacity()) return;
  m_pSource->Read(b);
  if (b.Filled() < b.Capacity()) throw stream::IncompleteReadException();
}

void DecodingStream::Read(const buffer::Buffer& b) {
  buffer::VarBuffer v(b.Data(), 0, b.Size());
  Read(v);
}

}  // namespace encoding
