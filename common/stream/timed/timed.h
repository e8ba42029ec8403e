// Stamps every write with the wall-clock time at which it was made (u64
// little-endian nanoseconds since the epoch, then the bytes), handed to the
// sub-stream in one write, so a recording can be replayed with its timing.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/buffer/buffer.h"
#include "framework/stream/stream.h"

namespace stream {
namespace timed {

class OutputStream : public IWaitableOutputStream {
 public:
  // The sub-stream must take a write whole or throw (a packet output does).
  explicit OutputStream(IWaitableOutputStream& sub) : m_pSub(&sub) {}
  ~OutputStream() override = default;

  // Returns b's size; the sub-stream's exceptions pass through and the
  // refused write is not kept.
  uint64_t Write(const buffer::Buffer& b) override;
  waitable::WaitObject AsWaitObject() override { return m_pSub->AsWaitObject(); }

  // Capacity of the staging buffer (0 before the first write).
  uint64_t StagingSize() const { return m_staging ? m_staging->Size() : 0; }

 private:
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
  IWaitableOutputStream* m_pSub;
  std::unique_ptr<buffer::HeapBuffer> m_staging;
};

}  // namespace timed
}  // namespace stream
