#include "server/handshake/protocol.h"

#include "framework/encoding/encoding.h"
#include "framework/exception/exception.h"

namespace zelutils {
namespace vantlemux {
namespace protocol {

RequestHeader DecodeRequestHeader(const uint8_t* bytes) {
  encoding::LEDecodingBufferStream in(bytes, REQUEST_HEADER_SIZE);
  RequestHeader h;
  in.Read(h.protocolId);
  in.Read(h.version);
  in.Read(h.reserved);
  in.Read(h.length);
  in.Read(h.count);
  return h;
}

bool DecodeRequestBody(const buffer::Buffer& body, uint32_t count, std::vector<ServiceRequest>& requests) {
  encoding::LEDecodingBufferStream in(body);
  try {
    // Every request takes at least 6 bytes and every revision 8, so the
    // loops end with the body whatever the counts claim.
    for (uint32_t i = 0; i < count; ++i) {
      ServiceRequest request;
      uint32_t revisions = 0;
      in.Read(request.id);
      in.Read(revisions);
      for (uint32_t r = 0; r < revisions; ++r) {
        PipelineRevision revision;
        uint32_t length = 0;
        in.Read(revision.revision);
        in.Read(length);
        if (length > in.Remaining()) return false;
        if (length > 0) {
          revision.data.resize(length);
          in.Read(buffer::Buffer(revision.data.data(), length));
        }
        request.revisions.push_back(std::move(revision));
      }
      requests.push_back(std::move(request));
    }
  } catch (const stream::EOSException&) {
    return false;
  } catch (const stream::IncompleteReadException&) {
    return false;
  }
  return true;
}

buffer::HeapBuffer EncodeResponse(const std::vector<ServiceResponse>& responses) {
  uint64_t body = 0;
  for (const ServiceResponse& r : responses) body += RESPONSE_RECORD_SIZE + uint64_t(r.revision.data.size());
  buffer::HeapBuffer out(RESPONSE_HEADER_SIZE + body);
  encoding::LEEncodingBufferStream enc(out.AsBuffer());
  enc.Write(PROTOCOL_ID);
  enc.Write(PROTOCOL_VERSION);
  enc.Write(uint16_t(0));
  enc.Write(uint32_t(0));
  enc.Write(uint32_t(body));
  enc.Write(uint32_t(responses.size()));
  for (const ServiceResponse& r : responses) {
    enc.Write(r.id);
    enc.Write(r.status);
    enc.Write(r.revision.revision);
    enc.Write(uint32_t(r.revision.data.size()));
    if (!r.revision.data.empty()) enc.Write(buffer::Buffer(r.revision.data.data(), r.revision.data.size()));
  }
  return out;
}

}  // namespace protocol
}  // namespace vantlemux
}  // namespace zelutils
