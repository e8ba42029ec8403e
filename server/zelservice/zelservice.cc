/*
 * Captures the root window once and sends the picture down a chain of displays. Init builds the
 * chain from its far end back towards the capture, with m_pTarget naming the stage that the next
 * one wraps, and attaches the capture last, when the chain is complete. The far end is either one
 * pipeline over a given encoder or a network server whose factory makes a pipeline for each
 * client. The destructor takes the chain apart from the capture side. The instances share
 * g_pRecorder, which lets one of them record at a time.
 */
#include "server/zelservice/zelservice.h"

#include <map>
#include <utility>

#include "common/x11/xdisplaybase.h"
#include "framework/exception/exception.h"
#include "framework/logging/processlogfile.h"
#include "zel/broadcast/display.h"
#include "zel/file/output/display.h"
#include "zel/framerate/framerate.h"
#include "zel/network/server/client.h"
#include "zel/network/server/server.h"
#include "zel/pipeline/pipeline.h"
#include "zel/x11/damage/display.h"

namespace zelutils {
namespace server {
namespace xdamage {

namespace {
typedef logging::ProcessLogFile Log;
const char* const CATEGORY = "zelutils.server.xdamage.ZELService";
// The display service that records now, if any.
const ZELService* g_pRecorder = nullptr;
}  // namespace

// Each viewer of the network display server gets a pipeline of its own.
class ZELService::ViewerFactory final : public zel::network::server::Server::IClientDisplayDecoratorFactory {
 public:
  ViewerFactory(const zel::Image& framebuffer, const ServerConfig& settings)
      : m_framebuffer(framebuffer), m_settings(settings) {}
  ~ViewerFactory() = default;

  zel::IDisplay* Create(zel::network::server::Client* client) override {
    std::unique_ptr<Pipeline> pipeline(
        new Pipeline(*client, m_settings.pipelineFlags, m_settings.lossyQuality, m_settings.frameRate));
    pipeline->Init(m_framebuffer);
    Pipeline* display = pipeline.get();
    // The map owns the pipeline until Destroy. Its key is the display pointer handed out here,
    // which is how Destroy finds the pipeline and the client again.
    m_pipelines[display] = std::make_pair(std::move(pipeline), client);
    return display;
  }
  zel::network::server::Client* Destroy(zel::IDisplay* display) override {
    auto it = m_pipelines.find(display);
    // Null for a display that this factory did not make or has already destroyed.
    if (it == m_pipelines.end()) return nullptr;
    zel::network::server::Client* client = it->second.second;
    it->second.first->Terminate();
    m_pipelines.erase(it);
    return client;
  }

 private:
  // Held by reference while the settings are copied, so the capture must outlive the factory.
  const zel::Image& m_framebuffer;
  ServerConfig m_settings;
  std::map<zel::IDisplay*, std::pair<std::unique_ptr<Pipeline>, zel::network::server::Client*>> m_pipelines;
};

ZELService::ZELService() = default;

ZELService::~ZELService() {
  // Detaching first keeps new frames out of a chain that is being taken apart.
  if (m_pCapture) m_pCapture->DetachFromSubDisplay();
  m_pFrameRate.reset();
  // Must run while the pipeline or the server still exists, because it removes that display from
  // the fan-out.
  StopRecording();
  m_pFanOut.reset();
  if (m_pPipeline) m_pPipeline->Terminate();
  m_pPipeline.reset();
  m_pEncoder.reset();
  m_pServer.reset();
  m_pFactory.reset();
  m_pCapture.reset();
}

void ZELService::Init(common::x11::XDisplayBase& display, bool tls, const char* recordPath, unsigned frameRate,
                      const ServerConfig& settings, std::unique_ptr<zel::protocol::encode::Display> encoder) {
  m_pCapture.reset(new zel::x11::damage::Display(display, DefaultRootWindow(display.GetDisplay())));
  m_pCapture->SetFailureHandler([this] {
    Log::Error(CATEGORY, "the screen capture stopped");
    m_failed.Set();
  });
  const zel::Image& framebuffer = m_pCapture->FrameBuffer();
  if (encoder) {
    m_pEncoder = std::move(encoder);
    m_pPipeline.reset(new Pipeline(*m_pEncoder, settings.pipelineFlags, settings.lossyQuality, settings.frameRate));
    m_pPipeline->Init(framebuffer);
    m_pTarget = m_pPipeline.get();
    Log::Info(CATEGORY, "active");
  } else {
    m_pFactory.reset(new ViewerFactory(framebuffer, settings));
    m_pServer.reset(new zel::network::server::Server(settings.port, m_pFactory.get(), tls, &framebuffer));
    m_pTarget = m_pServer.get();
    Log::Info(CATEGORY, "listening on port %d", int(m_pServer->GetPort()));
  }
  // The recording goes in before the frame-rate stage, so the file gets the same limited rate as
  // the viewer. With both, the order is capture, frame rate, fan-out, then the viewer's display
  // beside the file.
  if (recordPath) StartRecording(recordPath);
  if (frameRate > 0) {
    m_pFrameRate.reset(new zel::framerate::Display(*m_pTarget, frameRate));
    m_pTarget = m_pFrameRate.get();
  }
  // The network display server sizes and primes each viewer as it joins, once
  // it knows the size; a pipeline did both itself.
  if (m_pServer) m_pTarget->AsDisplaySurface().AsSizeManager().SurfaceResize(framebuffer.GetExtent());
  m_pCapture->AttachToSubDisplay(*m_pTarget);
}

void ZELService::StartRecording(const char* path) {
  if (g_pRecorder) {
    Log::Warning(CATEGORY, "%s is recorded by another session already: this one is not recorded", path);
    return;
  }
  try {
    m_pRecording.reset(new zel::file::output::Display(path));
  } catch (const exception::Exception&) {
    Log::Error(CATEGORY, "cannot record to %s", path);
    return;
  }
  // Claimed only after the file has opened, so a path that cannot be written does not keep other
  // sessions from recording.
  g_pRecorder = this;
  m_pFanOut.reset(new zel::broadcast::Display(zel::FanOutMode::First, &m_pCapture->FrameBuffer()));
  // The viewer first: its answers and size requests are the ones that go up.
  m_pFanOut->Add(*m_pTarget);
  m_pFanOut->AsDisplaySurface().AsSizeManager().SurfaceResize(m_pCapture->FrameBuffer().GetExtent());
  m_pFanOut->Add(*m_pRecording);
  // The target stays behind the fan-out; only the recording goes.
  m_pRecording->OnFailed([this] { DropRecording(); });
  m_pTarget = m_pFanOut.get();
  Log::Info(CATEGORY, "recording source to %s", path);
}

void ZELService::StopRecording() {
  if (!m_pFanOut) return;
  // A fan-out without a recording means that the recording failed earlier and was dropped.
  // Dropping it again would dereference null and could release g_pRecorder while another session
  // holds it.
  if (m_pRecording) DropRecording();
  // The display is looked up again because m_pTarget has moved on to the fan-out or to the
  // frame-rate stage.
  if (m_pPipeline || m_pServer) m_pFanOut->Remove(m_pPipeline ? static_cast<zel::IDisplay&>(*m_pPipeline) : *m_pServer);
}

void ZELService::DropRecording() {
  m_pFanOut->Remove(*m_pRecording);
  m_pRecording.reset();
  g_pRecorder = nullptr;
}

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
