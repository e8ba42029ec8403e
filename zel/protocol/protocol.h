// The display protocol's vocabulary: its channels, its integers and its
// errors. Integers of channels 1, 3 and 4 are unsigned LEB128 of 32-bit values
// (seven bits a byte, least significant first, bit 7 set on all but the
// last); channel 2 carries fixed little-endian records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/encoding/inline.h"
#include "zel/zel/exception.h"

namespace zel {
namespace protocol {

enum class ChannelId : uint8_t {
  Primitives = 1,        // server to viewer: one primitive per message
  Acknowledgements = 2,  // viewer to server: acknowledgement records
  Size = 3,              // size announcements out, size requests in
  Cursor = 4,            // cursor define and cursor set
  Spare = 5,             // opened, never written or read
};

// Message codes.
constexpr uint8_t SIZE_ANNOUNCE = 0x00;
constexpr uint8_t SIZE_REQUEST = 0x0B;
constexpr uint8_t CURSOR_DEFINE = 0x00;
constexpr uint8_t CURSOR_SET = 0x01;
// Primitive type byte: the code in bits 0 to 5, flag bit 0 as 0x80, flag bit 1
// as 0x40.
constexpr uint8_t TYPE_COPY = 0;
constexpr uint8_t TYPE_IMAGE = 1;
constexpr uint8_t TYPE_VIDEO = 2;
constexpr uint8_t TYPE_FLAG0 = 0x80;
constexpr uint8_t TYPE_FLAG1 = 0x40;
// One acknowledgement record: u32 wire id, u32 value.
constexpr size_t ACK_RECORD_SIZE = 8;
// Wire ids are indexes of the encoder's table.
constexpr uint32_t WIRE_IDS = 0x8000;

// A malformed message from the viewer: the code tells which check failed,
// the copy holds the message when it helps to see it.
class Exception : public zel::Exception {
 public:
  static constexpr int32_t BAD_ACK_ID = 2;
  static constexpr int32_t BAD_SIZE_MESSAGE = 0x0B03;

  explicit Exception(int32_t code) : m_code(code) {}
  Exception(int32_t code, const uint8_t* data, size_t size) : m_code(code), m_message(data, data + size) {}
  int32_t GetCode() const { return m_code; }
  const std::vector<uint8_t>& GetMessage() const { return m_message; }

 private:
  int32_t m_code;
  std::vector<uint8_t> m_message;
};

namespace leb128 {

constexpr size_t MAX_BYTES = 5;

inline size_t SizeUnsignedLEB128(uint32_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Stores value at p (room for SizeUnsignedLEB128(value) bytes); returns the
// bytes written.
inline size_t StoreUnsignedLEB128(uint8_t* p, uint32_t value) {
  size_t n = 0;
  while (value >= 0x80) {
    p[n++] = uint8_t(value | 0x80);
    value >>= 7;
  }
  p[n++] = uint8_t(value);
  return n;
}

// Writes value in place; the caller checked the room for the whole message.
inline size_t EncodeUnsignedLEB128(uint32_t value, encoding::Writer& w) {
  return StoreUnsignedLEB128(w.Skip(SizeUnsignedLEB128(value)), value);
}

// Reads one value. False, with nothing consumed, when the bytes end before
// the value does, or when it runs past five bytes or 32 bits.
bool DecodeUnsignedLEB128(encoding::Reader& r, uint32_t& value);

}  // namespace leb128
}  // namespace protocol
}  // namespace zel
