// The session handshake: reads the viewer's service requests from the
// session's stream, decides each from the configuration, answers with one
// status record per decision and then sets its completion event. Malformed
// input, a stream that fails and a handshake still unfinished after its time
// limit fail this handshake only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "framework/buffer/buffer.h"
#include "framework/buffer/bytequeue.h"
#include "framework/dispatch/registration.h"
#include "framework/stream/stream.h"
#include "framework/waitable/waitable.h"
#include "server/entry/config.h"
#include "server/handshake/protocol.h"

namespace common {
namespace x11 {
class XDisplay;
}  // namespace x11
}  // namespace common

namespace zelutils {
namespace server {
namespace xdamage {

class InitService final : public waitable::IWaitable {
 public:
  enum Result : int {
    RESULT_PENDING = -1,
    RESULT_OK = 0,
    RESULT_VERSION_MISMATCH = 1,
    RESULT_UNRECOGNISED_PROTOCOL = 2,
    RESULT_CONNECTION_FAILED = 3,  // end of stream or a stream error
    RESULT_PROTOCOL_ERROR = 4,     // oversized or malformed request
    RESULT_TIMED_OUT = 5,          // not complete within TIMEOUT_NS
  };

  // From construction to completion, so a viewer that sends part of its
  // request and then nothing cannot hold the session open.
  static constexpr uint64_t TIMEOUT_NS = 10000000000ull;

  // Starts reading at once; needs a running loop. The stream must outlive it.
  InitService(stream::WaitableIOStream& stream, common::x11::XDisplay& display, Config config);
  // The same without an X display (the handshake itself never uses it).
  InitService(stream::WaitableIOStream& stream, Config config);
  ~InitService();

  // The completion event: set once the handshake succeeded or failed.
  waitable::WaitObject AsWaitObject() override { return m_complete.AsWaitObject(); }
  bool IsComplete() const { return m_result != RESULT_PENDING; }
  int GetResult() const { return m_result; }

  bool IsServiceRequired(unsigned short id) const;
  // This session's configuration, adjusted by the display's capability word.
  Config& GetConfig() { return m_config; }
  const Config& GetConfig() const { return m_config; }
  common::x11::XDisplay* GetDisplay() const { return m_pDisplay; }
  const std::vector<vantlemux::protocol::ServiceRequest>& GetRequests() const { return m_requests; }
  const std::vector<vantlemux::protocol::ServiceResponse>& GetResponses() const { return m_responses; }

  void OnHeader();
  void OnBody();
  void OnRequest(std::vector<vantlemux::protocol::ServiceRequest> requests);
  void WriteResponse(buffer::Buffer rest);

 private:
  InitService(const InitService&) = delete;
  InitService& operator=(const InitService&) = delete;

  // Reads until want bytes are buffered; false while they are not (the step
  // waits) or when the handshake failed.
  bool Fill(uint64_t want, const char* category, const char* what);
  // A request larger than the largest allowed (size: the whole message).
  void TooLarge(uint64_t size);
  void TryBody();
  void OnTimeout();
  void Complete(int result);
  // Registers action on w; a loop that cannot wait for the stream fails the
  // handshake.
  void Register(dispatch::Registration& registration, waitable::IWaitable& w, const std::function<void()>& action,
                bool once);

  stream::WaitableIOStream m_stream;
  common::x11::XDisplay* m_pDisplay = nullptr;
  Config m_config;
  vantlemux::protocol::RequestHeader m_header;
  std::vector<vantlemux::protocol::ServiceRequest> m_requests;
  std::vector<vantlemux::protocol::ServiceResponse> m_responses;
  // Header, then header and body; never more than the largest request.
  buffer::ByteQueue m_input;
  std::unique_ptr<buffer::HeapBuffer> m_pResponse;
  int m_result = RESULT_PENDING;
  waitable::FastEvent m_complete;
  waitable::Timer m_deadline;
  std::map<uint16_t, bool> m_services;
  dispatch::Registration m_read;
  dispatch::Registration m_write;
  dispatch::Registration m_timeout;
};

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
