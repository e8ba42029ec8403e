// Viewer side of the clipboard protocol for tests, written from its table
// and independent of the server's classes. One message per channel message:
//   u8 id (0 AcquireOwner ... 10 Ack), then by id:
//   4 SetFormats  u32 count, count times (u32 length, name bytes)
//   5 GetData     u32 length, name bytes
//   6 SetData     u32 flags, u32 length, u32 total (only when flags bit 0
//                 is set), data bytes
//   9 SetConfig   u8 enabled
// all little-endian; the other ids have no body.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/kit/channels.h"

namespace kit {
namespace clip {

enum : uint8_t {
  ACQUIRE_OWNER = 0,
  RELEASE_OWNER = 1,
  CHANGED = 2,
  GET_FORMATS = 3,
  SET_FORMATS = 4,
  GET_DATA = 5,
  SET_DATA = 6,
  CANCEL_DATA = 7,
  GET_CONFIG = 8,
  SET_CONFIG = 9,
  ACK = 10,
};

constexpr uint8_t CHANNEL = 12;

Bytes Empty(uint8_t id);
Bytes SetFormats(const std::vector<std::string>& names);
Bytes GetData(const std::string& name);
// The total is written only when flags bit 0 is set.
Bytes SetData(uint32_t flags, const std::string& data, uint32_t total = 0);
Bytes SetConfig(uint8_t enabled);

// One message as the server wrote it; valid is false when it is shorter
// than its fields or longer than its body.
struct Message {
  bool valid = false;
  uint8_t id = 0xFF;
  std::vector<std::string> formats;  // SetFormats
  std::string name;                  // GetData
  uint32_t flags = 0, total = 0;     // SetData
  std::string data;                  // SetData
  uint8_t enabled = 0;               // SetConfig
};
Message Parse(const Bytes& message);

// "AcquireOwner", "SetFormats[a,b]", "GetData(a)", "SetData(3,5)" (flags,
// total; the data is left out), "SetConfig(1)", "Invalid".
std::string Describe(const Message& m);

}  // namespace clip
}  // namespace kit
