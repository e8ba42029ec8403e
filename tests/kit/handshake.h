// Viewer side of the session handshake for tests: the request built byte by
// byte from the protocol tables (16-byte header "VntM", service requests
// with their revisions) and the 20-byte response with its records parsed the
// same way. Independent of the server's encoder and parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kit {

struct Link;

namespace handshake {

enum : uint16_t {
  SVC_ZEL = 100,
  SVC_KEYBOARD = 101,
  SVC_POINTER = 102,
  SVC_CLIPBOARD = 103,
  SVC_AUDIO = 104,
  SVC_MULTIMONITOR = 105,
  SVC_USB = 106,
};

enum : uint32_t { STATUS_ACCEPTED = 0, STATUS_NOT_AVAILABLE = 2, STATUS_REVISION_NOT_SUPPORTED = 4 };

struct Revision {
  uint32_t revision = 0;
  std::vector<uint8_t> data;
  bool operator==(const Revision& o) const { return revision == o.revision && data == o.data; }
};

struct Service {
  uint16_t id = 0;
  std::vector<Revision> revisions;
};

// Display revision 1 with its capability word (0x10: VP8 accepted).
Revision DisplayRevision(uint32_t capability);

// Header fields that a test may falsify; unset ones follow from the services.
struct RequestOptions {
  uint32_t protocolId = 0x4D746E56;
  uint16_t version = 1;
  uint16_t reserved = 0;
  std::optional<uint32_t> length;
  std::optional<uint32_t> count;
};

std::vector<uint8_t> BuildRequest(const std::vector<Service>& services, const RequestOptions& options = {});
// A header alone (16 bytes).
std::vector<uint8_t> BuildHeader(uint32_t length, uint32_t count, const RequestOptions& options = {});

struct Record {
  uint16_t id = 0;
  uint32_t status = 0;
  Revision revision;
  bool operator==(const Record& o) const { return id == o.id && status == o.status && revision == o.revision; }
};

struct Response {
  uint32_t protocolId = 0;
  uint16_t version = 0;
  uint16_t reserved16 = 0;
  uint32_t reserved32 = 0;
  uint32_t length = 0;
  uint32_t count = 0;
  std::vector<Record> records;
};

// Parses one whole response from the front of bytes. Returns the bytes it
// took, 0 when bytes hold no whole response yet or are inconsistent (error
// then says why).
size_t ParseResponse(const std::vector<uint8_t>& bytes, Response& out, std::string* error = nullptr);

// Blocking helpers on a connected descriptor, each bounded by timeoutMs.
bool SendAll(int fd, const std::vector<uint8_t>& bytes, int timeoutMs = 5000);
// Reads until one whole response has arrived; false on end, error or time-out.
bool ReadResponse(int fd, Response& out, int timeoutMs = 5000);
// The whole exchange: send the request, read the response.
bool Handshake(int fd, const std::vector<Service>& services, Response& out, int timeoutMs = 5000);
// The same over a byte link (TLS, WebSocket); reads exactly the response.
bool Handshake(const Link& link, const std::vector<Service>& services, Response& out, int timeoutMs = 5000);

}  // namespace handshake
}  // namespace kit
