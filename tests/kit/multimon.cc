/*
 * Builds layout messages for the multi-monitor channel as plain bytes. Layout strings together the
 * RecordBytes of each record and then the additions, which Addition or RawAddition can make.
 * Lengths and counts are written without a check, so a test can build malformed messages too.
 */
#include "tests/kit/multimon.h"

namespace kit {
namespace multimon {

Record Screen(const std::string& name, int32_t x, int32_t y, uint32_t width, uint32_t height, bool primary) {
  Record r;
  r.name = name;
  r.x = r.workX = x;
  r.y = r.workY = y;
  r.width = r.workWidth = width;
  r.height = r.workHeight = height;
  r.primary = primary;
  return r;
}

Bytes RecordBytes(const Record& r, uint32_t nameLength) {
  Bytes out;
  PutLe32(out, nameLength);
  out.insert(out.end(), r.name.begin(), r.name.end());
  // The cast keeps the bits of a negative position: x = -1 goes out as ff ff ff ff.
  PutLe32(out, uint32_t(r.x));
  PutLe32(out, uint32_t(r.y));
  PutLe32(out, r.width);
  PutLe32(out, r.height);
  PutLe32(out, uint32_t(r.workX));
  PutLe32(out, uint32_t(r.workY));
  PutLe32(out, r.workWidth);
  PutLe32(out, r.workHeight);
  out.push_back(r.primary ? 1 : 0);
  return out;
}

Bytes RecordBytes(const Record& r) { return RecordBytes(r, uint32_t(r.name.size())); }

Bytes RawAddition(uint32_t length, const Bytes& body) {
  Bytes out;
  PutLe32(out, length);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes Addition(uint32_t scale, const Bytes& extra) {
  Bytes body;
  PutLe32(body, scale);
  body.insert(body.end(), extra.begin(), extra.end());
  // The scale counts towards the length: two extra bytes give a length of 6.
  return RawAddition(uint32_t(body.size()), body);
}

Bytes Layout(const std::vector<Record>& records, const Bytes& additions, int64_t count) {
  Bytes out;
  out.push_back(1);
  // A negative count stands for the real number; a count of 3 with one record announces two more
  // than follow.
  PutLe32(out, count < 0 ? uint32_t(records.size()) : uint32_t(count));
  for (const Record& r : records) {
    Bytes b = RecordBytes(r);
    out.insert(out.end(), b.begin(), b.end());
  }
  out.insert(out.end(), additions.begin(), additions.end());
  return out;
}

}  // namespace multimon
}  // namespace kit
