#include "common/stream/timed/timed.h"

#include "framework/encoding/encoding.h"
#include "runtime/qel.h"

namespace stream {
namespace timed {

uint64_t OutputStream::Write(const buffer::Buffer& b) {
  const uint64_t t = QELTimeNow();
  const uint64_t size = 8 + b.Size();
  if (!m_staging || m_staging->Size() < size) {
    m_staging.reset();
    m_staging.reset(new buffer::HeapBuffer(size));
  }
  encoding::LEEncodingBufferStream e(buffer::Buffer(m_staging->Data(), size));
  e.Write(t);
  if (b.Size()) e.Write(b);
  m_pSub->Write(buffer::Buffer(m_staging->Data(), size));
  return b.Size();
}

}  // namespace timed
}  // namespace stream
