/*
 * Turns the bytes of one layout message into a MonitorList. DecodeLayout walks the message once
 * through a Reader, asking Has before it reads, first over the monitor records and then over the
 * additions, which fill in the scales of monitors already in the list. After an error the list may
 * hold the monitors decoded so far, so callers go by the result.
 */
#include "multimon/protocol/encode/layout.h"

#include <string>

#include "framework/encoding/inline.h"
#include "runtime/conv.h"

namespace multimon {
namespace protocol {

namespace {

// UTF-8 to the process's encoding; empty when the conversion fails. The
// conversion stops at a zero byte.
std::string NativeName(const uint8_t* bytes, uint32_t length) {
  if (length == 0) return std::string();
  // The name on the wire has no terminating zero; the copy supplies the one c_str() needs.
  std::string utf8(reinterpret_cast<const char*>(bytes), length);
  int64_t n = QELUTF8StrToStr(nullptr, 0, utf8.c_str());
  if (n < 0) return std::string();
  // The first call only measured; the extra byte is room for the terminator, cut off again by the
  // resize below.
  std::string native(size_t(n) + 1, '\0');
  if (QELUTF8StrToStr(&native[0], native.size(), utf8.c_str()) < 0) return std::string();
  native.resize(size_t(n));
  return native;
}

common::graphics::Rectangle ReadRect(encoding::Reader& r) {
  common::graphics::Rectangle rect;
  rect.x = int32_t(r.LE32());
  rect.y = int32_t(r.LE32());
  rect.width = r.LE32();
  rect.height = r.LE32();
  return rect;
}

}  // namespace

DecodeResult DecodeLayout(const uint8_t* data, uint64_t size, bool withAdditions, MonitorList& list, uint32_t& detail) {
  list.Clear();
  detail = 0;
  encoding::Reader r(data, size);
  if (!r.Has(1)) return DecodeResult::TRUNCATED;
  const uint8_t cmd = r.U8();
  if (cmd != CMD_MONITORS) {
    detail = cmd;
    return DecodeResult::BAD_COMMAND;
  }
  if (!r.Has(4)) return DecodeResult::TRUNCATED;
  const uint32_t count = r.LE32();
  if (count > MAX_MONITOR_COUNT) {
    detail = count;
    return DecodeResult::TOO_MANY_MONITORS;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!r.Has(4)) return DecodeResult::TRUNCATED;
    const uint32_t nameLength = r.LE32();
    // Summed in 64 bits, as a length of 4294967295 plus 33 would wrap to 32. This one test covers
    // the name and the reads of the whole record: 16 + 16 + 1 bytes.
    if (!r.Has(uint64_t(nameLength) + RECORD_FIXED_SIZE)) return DecodeResult::TRUNCATED;
    if (nameLength > MAX_NAME_LENGTH) {
      detail = nameLength;
      return DecodeResult::NAME_TOO_LONG;
    }
    Monitor m;
    m.name = NativeName(r.Bytes(nameLength), nameLength);
    m.rect = ReadRect(r);
    m.workArea = ReadRect(r);
    m.primary = r.U8() != 0;
    list.Add(std::move(m));
  }
  if (!withAdditions) return DecodeResult::OK;
  for (size_t i = 0; i < list.GetCount(); ++i) {
    if (!r.Has(4)) break;
    const uint32_t length = r.LE32();
    if (length > MAX_ADDITIONS_LENGTH) {
      detail = length;
      return DecodeResult::ADDITIONS_TOO_LONG;
    }
    // A block under 4 bytes cannot hold a scale. With length 12, 4 bytes are the scale and 8 are
    // skipped.
    if (length < 4 || !r.Has(length)) break;
    list[i].scale = r.LE32();
    r.Skip(length - 4);
  }
  return DecodeResult::OK;
}

}  // namespace protocol
}  // namespace multimon
