#include "zel/protocol/protocol.h"

namespace zel {
namespace protocol {
namespace leb128 {

bool DecodeUnsignedLEB128(encoding::Reader& r, uint32_t& value) {
  const uint8_t* p = r.Position();
  const uint64_t left = r.Remaining();
  uint32_t v = 0;
  for (size_t i = 0; i < MAX_BYTES && i < left; ++i) {
    const uint8_t b = p[i];
    // The fifth byte holds bits 28 to 31 only.
    if (i == MAX_BYTES - 1 && b > 0x0F) return false;
    v |= uint32_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      r.Skip(i + 1);
      value = v;
      return true;
    }
  }
  return false;
}

}  // namespace leb128
}  // namespace protocol
}  // namespace zel
