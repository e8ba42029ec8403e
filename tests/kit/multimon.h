// Viewer side of the multi-monitor channel for tests, built byte by byte from
// the wire table (little-endian):
//   layout   = u8 1, u32 count, count records, then optional additions blocks
//   record   = u32 name length, name bytes, i32 x, y, u32 width, height,
//              i32 work x, work y, u32 work width, work height, u8 primary
//   addition = u32 length, then length bytes, the first 4 a u32 scale
// The server's layout request is the single byte 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/kit/channels.h"

namespace kit {
namespace multimon {

const uint8_t CHANNEL = 15;

struct Record {
  std::string name;
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  int32_t workX = 0, workY = 0;
  uint32_t workWidth = 0, workHeight = 0;
  bool primary = false;
};

// A record whose work area is its own rectangle.
Record Screen(const std::string& name, int32_t x, int32_t y, uint32_t width, uint32_t height, bool primary = false);

// One record's bytes, with the name length field as given (it may lie).
Bytes RecordBytes(const Record& r, uint32_t nameLength);
Bytes RecordBytes(const Record& r);
// An additions block: length 4 + extra.size(), the scale, then extra.
Bytes Addition(uint32_t scale, const Bytes& extra = {});
// A block whose length field is as given, followed by body.
Bytes RawAddition(uint32_t length, const Bytes& body);

// The layout message: command, count (records.size() unless given), the
// records, then the additions bytes as they are.
Bytes Layout(const std::vector<Record>& records, const Bytes& additions = {}, int64_t count = -1);

}  // namespace multimon
}  // namespace kit
