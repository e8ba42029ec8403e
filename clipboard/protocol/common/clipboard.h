// One end of the clipboard protocol over a message stream (the session's
// clipboard channel): each operation is written as one message, and each
// message read is handed to the one listener as the matching callback.
// Every message is checked against its type's length before any callback,
// and every length inside it against the bytes left before anything of that
// size is allocated; a malformed message ends this endpoint, not the session.
#pragma once

#include <cstdint>

#include "clipboard/clipboard.h"
#include "framework/buffer/bytequeue.h"
#include "framework/dispatch/registration.h"
#include "framework/stream/stream.h"
#include "framework/waitable/waitable.h"

namespace clipboard {
namespace protocol {
namespace common {

// The message id is the operation's slot.
enum MessageId : uint8_t {
  ID_ACQUIRE_OWNER = 0,
  ID_RELEASE_OWNER = 1,
  ID_CHANGED = 2,
  ID_GET_FORMATS = 3,
  ID_SET_FORMATS = 4,
  ID_GET_DATA = 5,
  ID_SET_DATA = 6,
  ID_CANCEL_DATA = 7,
  ID_GET_CONFIG = 8,
  ID_SET_CONFIG = 9,
  ID_ACK = 10,
  ID_COUNT = 11,  // ids from here on are ignored
};

// The SetData header with its total: id, flags, length, total.
constexpr uint64_t SET_DATA_HEADER_SIZE = 13;
// The largest message taken from the peer: a whole transfer in one chunk.
constexpr uint64_t MAX_MESSAGE_SIZE = MAX_DATA_SIZE + SET_DATA_HEADER_SIZE;

// Parses one whole message and makes its callback on notify. Ids from
// ID_COUNT on are ignored, and so are bytes after a complete body. Raises
// stream::IncompleteReadException, with no callback made, for an empty
// message or a body shorter than its fields.
void Decode(const uint8_t* data, uint64_t size, IClipboard::INotify* notify);

class Clipboard : public IClipboard {
 public:
  // The stream must outlive the endpoint; its writes should queue rather
  // than block (a would-block write drops the message with a warning).
  explicit Clipboard(stream::WaitableIOStream& stream);
  virtual ~Clipboard();

  // Reading the peer's messages, on the stream's input.
  void EnableEvents();
  void DisableEvents();
  bool EventsEnabled() const { return m_events; }
  // True once the peer's stream ended or it sent a malformed message:
  // nothing more is read.
  bool IsEnded() const { return m_ended; }
  // Set once ended, for the owner that tears the session down then.
  waitable::IWaitable& Ended() { return m_endedEvent; }

  void AttachNotify(INotify& notify) override { m_pNotify = &notify; }
  void DetachNotify(INotify&) override { m_pNotify = nullptr; }

  void AcquireOwner() override;
  void ReleaseOwner() override;
  void Changed() override;
  void GetFormats() override;
  void SetFormats(const Formats& formats) override;
  void GetData(const Format& format) override;
  void SetData(const DataPacket& packet) override;
  void CancelData() override;
  void GetConfig() override;
  void SetConfig(const Config& config) override;
  void Ack() override;

  // Reads one message and calls the listener back.
  void OnData();

 private:
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;
  void SendEmpty(MessageId id);
  void Send(const uint8_t* message, uint64_t size);
  // Stops reading for good; a reason is logged as a warning.
  void End(const char* reason);

  stream::WaitableIOStream& m_stream;
  INotify* m_pNotify = nullptr;
  bool m_events = false;
  bool m_ended = false;
  waitable::FastEvent m_endedEvent;
  dispatch::Registration m_read;
  buffer::ByteQueue m_input;
};

}  // namespace common
}  // namespace protocol
}  // namespace clipboard
