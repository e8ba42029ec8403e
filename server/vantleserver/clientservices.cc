#include "server/vantleserver/clientservices.h"

#include "common/mux/mux.h"
#include "common/mux/queued/packetizedoutputstream.h"
#include "framework/logging/processlogfile.h"
#include "server/audioservice/audioservice.h"
#include "server/clipboardservice/clipboardservice.h"
#include "server/drain/discard.h"
#include "server/handshake/initservice.h"
#include "server/inputservice/keyboardservice.h"
#include "server/inputservice/pointerservice.h"
#include "server/multimonservice/multimonservice.h"
#include "server/tusbservice/tusbservice.h"
#include "server/vantleserver/vantlemux.h"

namespace zelutils {
namespace server {
namespace xdamage {

namespace {
typedef logging::ProcessLogFile Log;
const char* const CATEGORY = "zelutils.server.xdamage.VantleClientServices";
const char* const CLIENT_CATEGORY = "zelutils.server.xdamage.VantleClient";
namespace svc = vantlemux::protocol;
}  // namespace

VantleClientServices::VantleClientServices(VantleMux* mux, common::x11::XDisplayBase& display, const Config& config,
                                           InitService* init)
    : m_pMux(mux), m_config(config) {
  m_clipboardConfig.enabled = m_config.clipboard;
  auto required = [init](unsigned short id) { return init->IsServiceRequired(id); };
  auto discard = [this](common::mux::Stream& channel) {
    m_discards[m_discardCount].reset(new Discard(channel.WaitableInput()));
    m_discards[m_discardCount++]->Start();
  };
  try {
    if (required(svc::SVC_KEYBOARD)) {
      m_pKeyboard.reset(new KeyboardService(display, 0, m_config.universalKeymap, m_config.keyboardRules.c_str(),
                                            &mux->GetKeyboard()));
      Log::Info(CATEGORY, "KeyboardService active on mux");
      Watch(m_keyboardEnded, m_pKeyboard->Ended(), "keyboard");
    } else {
      discard(mux->GetKeyboard());
    }
    if (required(svc::SVC_POINTER)) {
      m_pPointer.reset(new PointerService(display, 0, &mux->GetPointer()));
      Log::Info(CATEGORY, "PointerService active on mux");
      Watch(m_pointerEnded, m_pPointer->Ended(), "pointer");
    } else {
      discard(mux->GetPointer());
    }
    if (required(svc::SVC_CLIPBOARD)) {
      m_pClipboardStream.reset(new common::mux::queued::PacketizedStream(mux->GetClipboard()));
      m_pClipboard.reset(new ClipboardService(display, m_pClipboardStream.get(), m_clipboardConfig));
      Log::Info(CATEGORY, "ClipboardService active on mux");
      Watch(m_clipboardEnded, &m_pClipboard->Ended(), "clipboard");
    } else {
      discard(mux->GetClipboard());
    }
    if (required(svc::SVC_AUDIO)) {
      m_pAudioStream.reset(new common::mux::queued::PacketizedStream(mux->GetAudio()));
      // The relay stops reading the endpoint while the viewer is behind.
      m_pAudioStream->GetOutput().SetRefuseAboveHighWater(true);
      m_pAudio.reset(new AudioService(m_config.audioPort, m_pAudioStream.get()));
      if (m_pAudio->IsRelaying()) Log::Info(CATEGORY, "AudioService active on mux");
    } else {
      discard(mux->GetAudio());
    }
    if (required(svc::SVC_MULTIMONITOR)) {
      m_pMultiMonitor.reset(
          new MultiMonitorService(display, &mux->GetMultiMonitor(), m_config.dpiProgram, m_config.xserver));
      Log::Info(CATEGORY, "MultiMonitorService active on mux");
    } else {
      discard(mux->GetMultiMonitor());
    }
    if (required(svc::SVC_USB)) {
      m_pUSBStream.reset(new common::mux::queued::PacketizedStream(mux->GetUSB()));
      m_pUSBStream->GetOutput().SetRefuseAboveHighWater(true);
      Log::Info(CATEGORY, "USB service active on mux");
      m_pUSB.reset(new TUSBService(display, m_pUSBStream.get(), m_config.usbPort, 10));
    } else {
      discard(mux->GetUSB());
    }
  } catch (...) {
    Stop();
    throw;
  }
}

VantleClientServices::~VantleClientServices() { Stop(); }

void VantleClientServices::Stop() {
  m_keyboardEnded.Remove();
  m_pointerEnded.Remove();
  m_clipboardEnded.Remove();
  while (m_discardCount) m_discards[--m_discardCount].reset();
  m_pUSB.reset();
  m_pUSBStream.reset();
  m_pMultiMonitor.reset();
  m_pAudio.reset();
  m_pAudioStream.reset();
  m_pClipboard.reset();
  m_pClipboardStream.reset();
  m_pPointer.reset();
  m_pKeyboard.reset();
}

void VantleClientServices::Watch(dispatch::Registration& registration, waitable::IWaitable* ended,
                                 const char* service) {
  if (ended) registration.AddOnce(*ended, [this, service] { OnFailed(service); });
}

void VantleClientServices::OnFailed(const char* service) {
  // An input that ended with the connection is the session's ordinary end.
  if (m_pMux->GetMux().IsEnded()) return;
  Log::Warning(CLIENT_CATEGORY, "The viewer's %s input ended: session closed", service);
  m_hasFailed = true;
  m_failed.Set();
}

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
