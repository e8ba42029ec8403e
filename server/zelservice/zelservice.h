// The display of a session or of the per-port mode. One capture of the root
// window feeds, through the frame-rate stage, either one viewer's pipeline
// over its display-protocol encoder, or the network display server with a
// pipeline per viewer; with a recording, a fan-out in front of the pipeline
// writes the same display to the file.
//
// One recording at a time in the process: a session that starts while
// another records does not record (the file would be truncated under it).
// A capture that has to stop, or a recording that fails, is told from the
// loop: the first fails this display (its owner ends the session), the
// second only takes the recording out.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/waitable/waitable.h"
#include "server/entry/config.h"
#include "zel/protocol/encode/display.h"

namespace common {
namespace x11 {
class XDisplayBase;
}
}  // namespace common
namespace zel {
namespace broadcast {
class Display;
}
namespace file {
namespace output {
class Display;
}
}  // namespace file
namespace framerate {
class Display;
}
namespace network {
namespace server {
class Server;
}
}  // namespace network
namespace x11 {
namespace damage {
class Display;
}
}  // namespace x11
}  // namespace zel

namespace zelutils {
namespace server {

class Pipeline;

namespace xdamage {

// The stream information of a session's encoder: no latency to add.
class StdinStreamInfo : public zel::protocol::encode::IStreamInfo {
 public:
  uint64_t Latency() override { return 0; }
};

class ZELService {
 public:
  ZELService();
  // The capture leaves its downstream first, the recording goes, then the
  // pipeline with its encoder (or the network display server), then the capture.
  ~ZELService();

  // With encoder (taken over; built over the session's multiplexer with
  // GetStreamInfo()): one viewer's pipeline over it. Without: the network
  // display server on settings.port, TLS per viewer when tls. recordPath may
  // be null; frameRate 0 builds no frame-rate stage.
  void Init(common::x11::XDisplayBase& display, bool tls, const char* recordPath, unsigned frameRate,
            const ServerConfig& settings, std::unique_ptr<zel::protocol::encode::Display> encoder);

  zel::protocol::encode::IStreamInfo& GetStreamInfo() { return m_info; }
  // Set once the capture had to stop.
  waitable::IWaitable& Failed() { return m_failed; }
  bool IsRecording() const { return m_pRecording != nullptr; }
  zel::network::server::Server* GetNetworkServer() { return m_pServer.get(); }

 private:
  ZELService(const ZELService&) = delete;
  ZELService& operator=(const ZELService&) = delete;

  class ViewerFactory;

  void StartRecording(const char* path);
  void StopRecording();
  // Takes the recording out of the fan-out and frees the process's one
  // recording for another session.
  void DropRecording();

  StdinStreamInfo m_info;
  std::unique_ptr<zel::x11::damage::Display> m_pCapture;
  std::unique_ptr<zel::protocol::encode::Display> m_pEncoder;
  std::unique_ptr<Pipeline> m_pPipeline;
  std::unique_ptr<ViewerFactory> m_pFactory;
  std::unique_ptr<zel::network::server::Server> m_pServer;
  std::unique_ptr<zel::broadcast::Display> m_pFanOut;
  std::unique_ptr<zel::file::output::Display> m_pRecording;
  std::unique_ptr<zel::framerate::Display> m_pFrameRate;
  zel::IDisplay* m_pTarget = nullptr;
  waitable::FastEvent m_failed;
};

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
