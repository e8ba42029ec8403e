// The session handshake: reads the viewer's service requests from the
// session's stream, decides each from the configuration, answers with one
// status record per decision and then sets its completion event. Malformed
// input fails this handshake only.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "common/x11/xdisplaybase.h"
#include "framework/buffer/buffer.h"
#include "framework/dispatch/dispatch.h"
#include "framework/stream/stream.h"
#include "framework/waitable/waitable.h"
#include "server/entry/config.h"
#include "server/handshake/protocol.h"

namespace zelutils {
namespace server {
namespace xdamage {

class InitService : public waitable::IWaitable {
 public:
  enum Result : int {
    RESULT_PENDING = -1,
    RESULT_OK = 0,
    RESULT_VERSION_MISMATCH = 1,
    RESULT_UNRECOGNISED_PROTOCOL = 2,
    RESULT_CONNECTION_FAILED = 3,  // end of stream or a stream error
    RESULT_PROTOCOL_ERROR = 4,     // oversized or malformed request
  };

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

  // One read into the input buffer; false when nothing could be read (the
  // step waits) or the handshake failed.
  bool ReadSome(const char* category, const char* what);
  void Grow(uint64_t capacity);
  void TryBody();
  void Complete(int result);
  void DropRegistrations();
  bool Register(dispatch::DispatcherBase::EntryPtr& entry, waitable::IWaitable& w, std::function<void()> action,
                bool once);

  stream::WaitableIOStream m_stream;
  common::x11::XDisplay* m_pDisplay = nullptr;
  Config m_config;
  vantlemux::protocol::RequestHeader m_header;
  std::vector<vantlemux::protocol::ServiceRequest> m_requests;
  std::vector<vantlemux::protocol::ServiceResponse> m_responses;
  std::vector<uint8_t> m_storage;
  buffer::VarBuffer m_input;
  std::unique_ptr<buffer::HeapBuffer> m_pResponse;
  int m_result = RESULT_PENDING;
  waitable::FastEvent m_complete;
  std::map<uint16_t, bool> m_services;
  dispatch::DispatcherBase::EntryPtr m_pReadEntry = nullptr;
  dispatch::DispatcherBase::EntryPtr m_pWriteEntry = nullptr;
};

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
