// Wire form of the session handshake: the viewer's request (16-byte header,
// service requests with offered revisions) and the server's response
// (20-byte header, one status record per decision). Little-endian.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/buffer/buffer.h"

namespace zelutils {
namespace vantlemux {
namespace protocol {

const uint32_t PROTOCOL_ID = 0x4D746E56;  // "VntM"
const uint16_t PROTOCOL_VERSION = 1;

enum : uint16_t {
  SVC_ZEL = 100,
  SVC_KEYBOARD = 101,
  SVC_POINTER = 102,
  SVC_CLIPBOARD = 103,
  SVC_AUDIO = 104,
  SVC_MULTIMONITOR = 105,
  SVC_USB = 106,
};

enum ServiceStatus : uint32_t {
  STATUS_ACCEPTED = 0,
  STATUS_NOT_AVAILABLE = 2,
  STATUS_REVISION_NOT_SUPPORTED = 4,
};

// Display revision 1 carries a capability word; this bit: VP8 frames accepted.
const uint32_t ZEL_CAPABILITY_REVISION = 1;
const uint32_t ZEL_CAPABILITY_SIZE = 4;
const uint32_t ZEL_CAPABILITY_VPX = 0x10;
// The multi-monitor revision chosen when offered.
const uint32_t MULTIMONITOR_REVISION = 1;

const uint32_t REQUEST_HEADER_SIZE = 16;
const uint32_t RESPONSE_HEADER_SIZE = 20;
const uint32_t RESPONSE_RECORD_SIZE = 14;  // before the revision's data
// The smallest service request and revision (no revisions, no data).
const uint32_t REQUEST_RECORD_SIZE = 6;
const uint32_t REVISION_HEADER_SIZE = 8;
const uint32_t MAX_BODY_LENGTH = 65536;

struct RequestHeader {
  uint32_t protocolId = 0;
  uint16_t version = 0;
  uint16_t reserved = 0;
  uint32_t length = 0;
  uint32_t count = 0;
};

struct PipelineRevision {
  uint32_t revision = 0;
  std::vector<uint8_t> data;  // a copy of its own
};

struct ServiceRequest {
  uint16_t id = 0;
  std::vector<PipelineRevision> revisions;
};

struct ServiceResponse {
  uint16_t id = 0;
  uint32_t status = 0;
  PipelineRevision revision;
};

// The 16 header bytes.
RequestHeader DecodeRequestHeader(const uint8_t* bytes);

// The capability word of display revision 1 (its 4 data bytes).
uint32_t DecodeCapability(const PipelineRevision& revision);

// count requests from the body; false when the body ends before they do or
// a revision declares more data than the body has left (checked before
// anything is allocated). Bytes after the last request are ignored.
bool DecodeRequestBody(const buffer::Buffer& body, uint32_t count, std::vector<ServiceRequest>& requests);

// Header and records, serialised whole into one buffer. Raises
// memory::OutOfMemoryException when the buffer cannot be had.
buffer::HeapBuffer EncodeResponse(const std::vector<ServiceResponse>& responses);

}  // namespace protocol
}  // namespace vantlemux
}  // namespace zelutils
