// Bytes a message carries: none, a view of memory someone else keeps alive,
// or an owned heap block. Parsing in place leaves views of the parsed memory
// (no copy, no allocation), and a sender can hand over a view of its receive
// buffer, so a transfer's data is copied once, into the outgoing message. A
// value that must outlive the memory it viewed calls Own(); copies always own.
#pragma once

#include <cstdint>
#include <optional>

#include "framework/buffer/buffer.h"

namespace usb {

class Payload {
 public:
  Payload() = default;
  explicit Payload(buffer::HeapBuffer owned);
  static Payload View(const void* data, uint64_t size);
  static Payload Copy(const void* data, uint64_t size);

  Payload(const Payload& other);
  Payload& operator=(const Payload& other);
  Payload(Payload&& other) noexcept;
  Payload& operator=(Payload&& other) noexcept;

  bool IsPresent() const { return m_present; }
  bool IsView() const { return m_present && !m_owned && m_size; }
  const uint8_t* Data() const { return m_pData; }
  uint64_t Size() const { return m_size; }
  buffer::Buffer AsBuffer() const { return buffer::Buffer(m_pData, m_size); }

  // A view becomes an owned copy of the bytes it viewed.
  void Own();
  // Back to no payload.
  void Reset();

  // Present or not, then the bytes.
  bool operator==(const Payload& other) const;
  bool operator!=(const Payload& other) const { return !(*this == other); }

 private:
  const uint8_t* m_pData = nullptr;
  uint64_t m_size = 0;
  bool m_present = false;
  std::optional<buffer::HeapBuffer> m_owned;
};

}  // namespace usb
