// Wire form of the multi-monitor channel, little-endian, one message per
// packet. The viewer's layout message is the command byte 1, a u32 count,
// that many monitor records (u32 name length, UTF-8 name, i32 x, y, u32
// width, height, i32 work x, y, u32 work width, height, u8 primary) and then,
// optionally, one additions block per monitor in the same order (u32 length
// of at most 1024, the first 4 bytes of the block being the scale in
// percent). The server's request for the layout is the single byte 0.
#pragma once

#include <cstdint>

#include "multimon/monitor.h"

namespace multimon {
namespace protocol {

enum : uint8_t { CMD_GET_MONITORS = 0, CMD_MONITORS = 1 };

constexpr uint32_t MAX_ADDITIONS_LENGTH = 1024;
// A name becomes an X atom; longer ones are rejected before they are copied.
constexpr uint32_t MAX_NAME_LENGTH = 1024;
// Bytes of one monitor record after its name.
constexpr uint32_t RECORD_FIXED_SIZE = 33;
// The largest layout message taken in: 64 records with the longest names and
// 64 of the longest additions blocks fit with room to spare.
constexpr uint64_t MAX_MESSAGE_SIZE = 256 * 1024;

enum class DecodeResult {
  OK,
  BAD_COMMAND,         // detail: the command byte
  TRUNCATED,           // a header or record runs past the end of the message
  ADDITIONS_TOO_LONG,  // detail: the declared length
  TOO_MANY_MONITORS,   // detail: the declared count
  NAME_TOO_LONG,       // detail: the declared name length
};

// Decodes one layout message into list (cleared first). Counts and lengths
// are checked against what the message holds before anything is copied;
// additions are read only when withAdditions is set, and a block cut short
// ends them without error (later monitors keep scale 100). Bytes after the
// last block are ignored.
DecodeResult DecodeLayout(const uint8_t* data, uint64_t size, bool withAdditions, MonitorList& list, uint32_t& detail);

}  // namespace protocol
}  // namespace multimon
