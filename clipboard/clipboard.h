// The clipboard as both ends see it: the eleven operations one end asks of
// the other, and the listener that receives each of them as a callback. The
// protocol is symmetric, so the same interface serves the viewer's endpoint
// and the X selections behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace clipboard {

// A format name in the process's native (locale) encoding.
typedef std::string Format;
typedef std::vector<Format> Formats;

// The protocol's own names for text.
constexpr char FORMAT_UTF8[] = "VANTLE_UTF8";
constexpr char FORMAT_UNICODE[] = "VANTLE_UNICODE";

// The most clipboard data one transfer may carry, from either side; a peer
// announcing more is refused before anything is allocated.
constexpr uint64_t MAX_DATA_SIZE = 64ull << 20;

// The most format names one list keeps; names beyond it are read and
// dropped, so a peer's list cannot cost more than this many entries.
constexpr uint32_t MAX_FORMATS = 1024;

// One chunk of clipboard data: a view of the bytes, valid during the call.
struct DataPacket {
  enum : uint32_t {
    FIRST = 1,  // total is valid
    LAST = 2,
  };
  uint32_t flags = 0;
  const uint8_t* data = nullptr;
  size_t length = 0;
  uint32_t total = 0;
};

struct Config {
  bool enabled = true;
};

// In slot order: the slot is the message id on the wire.
class IClipboardOps {
 public:
  virtual void AcquireOwner() = 0;
  virtual void ReleaseOwner() = 0;
  virtual void Changed() = 0;
  virtual void GetFormats() = 0;
  virtual void SetFormats(const Formats& formats) = 0;
  virtual void GetData(const Format& format) = 0;
  virtual void SetData(const DataPacket& packet) = 0;
  virtual void CancelData() = 0;
  virtual void GetConfig() = 0;
  virtual void SetConfig(const Config& config) = 0;
  virtual void Ack() = 0;

 protected:
  ~IClipboardOps() = default;
};

class IClipboard : public IClipboardOps {
 public:
  // What the other end asked, one callback per operation.
  class INotify {
   public:
    virtual void OnAcquireOwner() = 0;
    virtual void OnReleaseOwner() = 0;
    virtual void OnChanged() = 0;
    virtual void OnGetFormats() = 0;
    virtual void OnSetFormats(const Formats& formats) = 0;
    virtual void OnGetData(const Format& format) = 0;
    virtual void OnSetData(const DataPacket& packet) = 0;
    virtual void OnCancelData() = 0;
    virtual void OnGetConfig() = 0;
    virtual void OnSetConfig(const Config& config) = 0;
    virtual void OnAck() = 0;

   protected:
    ~INotify() = default;
  };

  // One listener at a time; attaching replaces it.
  virtual void AttachNotify(INotify& notify) = 0;
  // Clears the listener, whichever it is.
  virtual void DetachNotify(INotify& notify) = 0;

 protected:
  ~IClipboard() = default;
};

}  // namespace clipboard
