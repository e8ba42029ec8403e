// What the VP8 stage asks of its encoder library, in plain types: the calls
// it makes to libvpx, one for one, so the stage's own decisions (sizes,
// bitrates, key frames, deadlines) can be watched and its failures made
// without the library. The stage keeps libvpx's and libyuv's headers in its
// .cc files.
#pragma once

#include <cstdint>
#include <memory>

namespace zel {
namespace vpx {
namespace encoder {

// The encoder's settings the stage chooses; everything else keeps the
// library's defaults (constant-quality rate control).
struct Config {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t threads = 0;
  int32_t timebaseNum = 1;
  int32_t timebaseDen = 1;
  uint32_t targetBitrate = 0;  // kbit/s
};

enum class Deadline { Realtime, GoodQuality };

// One encoded frame; its bytes stay the codec's until the next call.
struct Packet {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  bool key = false;
};

class ICodec {
 public:
  enum class Result { Ok, WrapFailed, EncodeFailed };

  virtual ~ICodec() = default;
  // The library's defaults for VP8 into cfg; false when it refuses.
  virtual bool DefaultConfig(Config& cfg) = 0;
  virtual bool Init(const Config& cfg) = 0;
  virtual bool SetCpuUsed(int value) = 0;
  virtual bool SetCqLevel(int value) = 0;
  virtual bool SetConfig(const Config& cfg) = 0;
  // Encodes the I420 planes at i420 (Y of width × height, then U and V of a
  // quarter each, rows of width and width / 2 bytes).
  virtual Result Encode(uint8_t* i420, uint32_t width, uint32_t height, int64_t pts, bool forceKey,
                        Deadline deadline) = 0;
  // The next frame packet of the last Encode; false when there is none.
  virtual bool NextPacket(Packet& packet) = 0;
  // Harmless when not initialised.
  virtual void Destroy() = 0;
  virtual const char* Name() const = 0;
};

// libvpx's VP8 encoder.
std::unique_ptr<ICodec> MakeLibvpxCodec();

}  // namespace encoder
}  // namespace vpx
}  // namespace zel
