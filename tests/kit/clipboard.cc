/*
 * Builds clipboard messages as bytes and parses them back for tests. A message is an id byte
 * followed by little-endian fields, with strings preceded by their length. Parse reads through a
 * Cursor that remembers the first shortage, and Describe turns the result into a short text for
 * comparing.
 */
#include "tests/kit/clipboard.h"

namespace kit {
namespace clip {

namespace {

void PutName(Bytes& out, const std::string& name) {
  PutLe32(out, uint32_t(name.size()));
  out.insert(out.end(), name.begin(), name.end());
}

// Reads a field of the parsed message, or marks it short.
struct Cursor {
  const Bytes& b;
  size_t at = 1;
  bool ok = true;
  bool Has(size_t n) {
    // at never passes the end, so the subtraction can't wrap. Once ok is false it stays so, and
    // later reads give 0 or "".
    if (b.size() - at < n) ok = false;
    return ok;
  }
  uint32_t Le32() {
    if (!Has(4)) return 0;
    at += 4;
    return GetLe32(&b[at - 4]);
  }
  std::string Text(size_t n) {
    if (!Has(n)) return std::string();
    at += n;
    return std::string(b.begin() + long(at - n), b.begin() + long(at));
  }
};

// Indexed by message id, so the order must follow the id values.
const char* const NAMES[] = {"AcquireOwner", "ReleaseOwner", "Changed",   "GetFormats", "SetFormats", "GetData",
                             "SetData",      "CancelData",   "GetConfig", "SetConfig",  "Ack"};

}  // namespace

Bytes Empty(uint8_t id) { return Bytes{id}; }

Bytes SetFormats(const std::vector<std::string>& names) {
  Bytes out{SET_FORMATS};
  PutLe32(out, uint32_t(names.size()));
  for (const std::string& n : names) PutName(out, n);
  return out;
}

Bytes GetData(const std::string& name) {
  Bytes out{GET_DATA};
  PutName(out, name);
  return out;
}

Bytes SetData(uint32_t flags, const std::string& data, uint32_t total) {
  Bytes out{SET_DATA};
  // At most 1 + 4 + 4 + 4 bytes precede the data; total is written only when bit 0 of the flags is
  // set.
  out.reserve(13 + data.size());
  PutLe32(out, flags);
  PutLe32(out, uint32_t(data.size()));
  if (flags & 1) PutLe32(out, total);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes SetConfig(uint8_t enabled) { return Bytes{SET_CONFIG, enabled}; }

Message Parse(const Bytes& b) {
  Message m;
  if (b.empty()) return m;
  m.id = b[0];
  Cursor c{b};
  switch (m.id) {
    case SET_FORMATS: {
      uint32_t n = c.Le32();
      // Stops at the first short field, so a huge count can't keep it looping.
      for (uint32_t i = 0; c.ok && i < n; ++i) m.formats.push_back(c.Text(c.Le32()));
      break;
    }
    case GET_DATA:
      m.name = c.Text(c.Le32());
      break;
    case SET_DATA: {
      m.flags = c.Le32();
      uint32_t length = c.Le32();
      if (m.flags & 1) m.total = c.Le32();
      m.data = c.Text(length);
      break;
    }
    case SET_CONFIG:
      if (c.Has(1)) m.enabled = b[c.at++];
      break;
    default:
      break;
  }
  // Left-over bytes make a message invalid, just as missing ones do.
  m.valid = m.id <= ACK && c.ok && c.at == b.size();
  return m;
}

std::string Describe(const Message& m) {
  // Has to come before the lookup: a valid id is at most ACK, which keeps the index inside NAMES.
  if (!m.valid) return "Invalid";
  std::string s = NAMES[m.id];
  switch (m.id) {
    case SET_FORMATS:
      s += "[";
      for (size_t i = 0; i < m.formats.size(); ++i) s += (i ? "," : "") + m.formats[i];
      return s + "]";
    case GET_DATA:
      return s + "(" + m.name + ")";
    case SET_DATA:
      return s + "(" + std::to_string(m.flags) + "," + std::to_string(m.total) + ")";
    case SET_CONFIG:
      return s + "(" + std::to_string(m.enabled) + ")";
    default:
      return s;
  }
}

}  // namespace clip
}  // namespace kit
