// The stages of a viewer's pipeline as bits, named after the options that
// switch them.
#pragma once

#include <cstdint>

namespace zelutils {
namespace server {

enum PipelineFlags : uint32_t {
  PIPELINE_REPAIR = 0x1,
  PIPELINE_CODECS = 0x2,
  PIPELINE_CODECS_JPEG = 0x4,
  PIPELINE_CODECS_LOSSY = 0x8,
  PIPELINE_VPX = 0x10,
  PIPELINE_FRAMERATE = 0x20,
  PIPELINE_RCA = 0x40,
  PIPELINE_REDUCE = 0x80,
  PIPELINE_MERKLE_CREATE = 0x10000,
  PIPELINE_MERKLE_COPY = 0x20000,
  PIPELINE_FB_COPY = 0x40000,
  PIPELINE_MUX = 0x80000,
  PIPELINE_DEFAULT = 0x8005F,
};

// rca needs the port multiplexer, reduce needs both merkle stages.
inline uint32_t ApplyPipelineImplications(uint32_t flags) {
  if (flags & PIPELINE_RCA) flags |= PIPELINE_MUX;
  if (flags & PIPELINE_REDUCE) flags |= PIPELINE_MERKLE_CREATE | PIPELINE_MERKLE_COPY;
  return flags;
}

}  // namespace server
}  // namespace zelutils
