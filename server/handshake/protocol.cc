/*
 * Turns request bytes into structs and decisions back into bytes, keeping no state between calls.
 * The header is decoded first, because its count tells the body decoder how many requests to
 * expect. Protocol id, version and length are handed on unjudged, so checking them falls to the
 * caller.
 */
#include "server/handshake/protocol.h"

#include "framework/encoding/inline.h"

namespace zelutils {
namespace vantlemux {
namespace protocol {

// Takes no size to check against, so the caller must already hold all 16 bytes (4 + 2 + 2 + 4 +
// 4).
RequestHeader DecodeRequestHeader(const uint8_t* bytes) {
  encoding::Reader in(bytes, REQUEST_HEADER_SIZE);
  RequestHeader h;
  h.protocolId = in.LE32();
  h.version = in.LE16();
  h.reserved = in.LE16();
  h.length = in.LE32();
  h.count = in.LE32();
  return h;
}

// Data shorter than the word yields 0, which reads as no capability bit set; bytes after the
// fourth are ignored.
uint32_t DecodeCapability(const PipelineRevision& revision) {
  if (revision.data.size() < ZEL_CAPABILITY_SIZE) return 0;
  return encoding::LoadLE32(revision.data.data());
}

// Appends to requests without clearing it, and on false leaves there the requests decoded before
// the bad one.
bool DecodeRequestBody(const buffer::Buffer& body, uint32_t count, std::vector<ServiceRequest>& requests) {
  encoding::Reader in(body.Data(), body.Size());
  // Every request takes at least 6 bytes and every revision 8, so the loops
  // end with the body whatever the counts claim, and no count reaches an
  // allocation unchecked.
  for (uint32_t i = 0; i < count; ++i) {
    if (!in.Has(REQUEST_RECORD_SIZE)) return false;
    ServiceRequest request;
    request.id = in.LE16();
    const uint32_t revisions = in.LE32();
    for (uint32_t r = 0; r < revisions; ++r) {
      if (!in.Has(REVISION_HEADER_SIZE)) return false;
      PipelineRevision revision;
      revision.revision = in.LE32();
      const uint32_t length = in.LE32();
      if (!in.Has(length)) return false;
      const uint8_t* data = in.Bytes(length);
      revision.data.assign(data, data + length);
      request.revisions.push_back(std::move(revision));
    }
    requests.push_back(std::move(request));
  }
  return true;
}

buffer::HeapBuffer EncodeResponse(const std::vector<ServiceResponse>& responses) {
  uint64_t body = 0;
  // Must add up to what the writes below emit. Two records, one of them with 4 data bytes, give 14
  // + 18 = 32 for the length field, which leaves out the header, and a buffer of 52.
  for (const ServiceResponse& r : responses) body += RESPONSE_RECORD_SIZE + uint64_t(r.revision.data.size());
  buffer::HeapBuffer out(RESPONSE_HEADER_SIZE + body);
  encoding::Writer w(out.Data(), out.Size());
  w.LE32(PROTOCOL_ID).LE16(PROTOCOL_VERSION).LE16(0).LE32(0).LE32(uint32_t(body)).LE32(uint32_t(responses.size()));
  for (const ServiceResponse& r : responses) {
    w.LE16(r.id).LE32(r.status).LE32(r.revision.revision).LE32(uint32_t(r.revision.data.size()));
    w.Bytes(r.revision.data.data(), r.revision.data.size());
  }
  return out;
}

}  // namespace protocol
}  // namespace vantlemux
}  // namespace zelutils
