/*
 * Joins the time stamp and the bytes in a reused staging buffer, so the sub-stream gets both in
 * one write.
 */
#include "common/stream/timed/timed.h"

#include "framework/encoding/inline.h"
#include "runtime/qel.h"

namespace stream {
namespace timed {

uint64_t OutputStream::Write(const buffer::Buffer& b) {
  const uint64_t t = QELTimeNow();
  const uint64_t size = 8 + b.Size();
  // Grows only: after a 100-byte write (108 staged), a 20-byte one reuses the buffer.
  if (!m_staging || m_staging->Size() < size) {
    m_staging.reset();
    m_staging.reset(new buffer::HeapBuffer(size));
  }
  encoding::Writer w(m_staging->Data(), size);
  w.LE64(t).Bytes(b.Data(), b.Size());
  m_pSub->Write(buffer::Buffer(m_staging->Data(), size));
  return b.Size();
}

}  // namespace timed
}  // namespace stream
