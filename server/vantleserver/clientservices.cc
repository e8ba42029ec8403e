/*
 * Builds a session's services on the multiplexer's channels and ties their failures to one event.
 * The constructor asks the handshake about each service id, then builds the service or hands its
 * input channel to the discards. Display, keyboard, pointer and clipboard are watched: when one
 * ends, OnFailed logs the reason and sets m_failed, which the owner waits on. Stop takes it all
 * down, both for the destructor and for a constructor that throws.
 */
#include "server/vantleserver/clientservices.h"

#include "common/mux/mux.h"
#include "common/mux/queued/packetizedoutputstream.h"
#include "framework/logging/processlogfile.h"
#include "server/audioservice/audioservice.h"
#include "server/clipboardservice/clipboardservice.h"
#include "server/handshake/initservice.h"
#include "server/inputservice/keyboardservice.h"
#include "server/inputservice/pointerservice.h"
#include "server/multimonservice/multimonservice.h"
#include "server/tusbservice/tusbservice.h"
#include "server/vantleserver/vantlemux.h"
#include "server/zelservice/zelservice.h"
#include "zel/protocol/encode/display.h"

namespace zelutils {
namespace server {
namespace xdamage {

const char* const SESSION_CATEGORY = "zelutils.server.xdamage.VantleClient";

namespace {
typedef logging::ProcessLogFile Log;
const char* const CATEGORY = "zelutils.server.xdamage.VantleClientServices";
namespace svc = vantlemux::protocol;
}  // namespace

VantleClientServices::VantleClientServices(VantleMux* mux, common::x11::XDisplayBase& display, const Config& config,
                                           InitService* init)
    : m_pMux(mux), m_config(config) {
  m_clipboardConfig.enabled = m_config.clipboard;
  auto required = [init](unsigned short id) { return init->IsServiceRequired(id); };
  auto discard = [this](common::mux::Stream& channel) { m_discards.Add(channel.WaitableInput()); };
  try {
    // There is no draining branch here: the display's channels are opened by its encoder, so
    // without the display none of them exists on the multiplexer.
    if (required(svc::SVC_ZEL)) {
      m_pDisplay.reset(new ZELService());
      std::unique_ptr<zel::protocol::encode::Display> encoder(
          new zel::protocol::encode::Display(mux->GetMux(), m_pDisplay->GetStreamInfo()));
      m_pDisplay->Init(display, false, m_config.recordPath ? m_config.recordPath->c_str() : nullptr,
                       unsigned(m_config.frameRate), m_config.server, std::move(encoder));
      Log::Info(CATEGORY, "ZELService active on mux");
      Watch(m_displayFailed, &m_pDisplay->Failed(), "The screen capture stopped: session closed");
    }
    if (required(svc::SVC_KEYBOARD)) {
      m_pKeyboard.reset(new KeyboardService(display, 0, m_config.universalKeymap, m_config.keyboardRules.c_str(),
                                            &mux->GetKeyboard()));
      Log::Info(CATEGORY, "KeyboardService active on mux");
      Watch(m_keyboardEnded, m_pKeyboard->Ended(), "The viewer's keyboard input ended: session closed");
    } else {
      discard(mux->GetKeyboard());
    }
    if (required(svc::SVC_POINTER)) {
      m_pPointer.reset(new PointerService(display, 0, &mux->GetPointer()));
      Log::Info(CATEGORY, "PointerService active on mux");
      Watch(m_pointerEnded, m_pPointer->Ended(), "The viewer's pointer input ended: session closed");
    } else {
      discard(mux->GetPointer());
    }
    if (required(svc::SVC_CLIPBOARD)) {
      // ClipboardService gets only a raw pointer to this wrapper, so the wrapper is built before
      // it and, in Stop, freed after it.
      m_pClipboardStream.reset(new common::mux::queued::PacketizedStream(mux->GetClipboard()));
      m_pClipboard.reset(new ClipboardService(display, m_pClipboardStream.get(), m_clipboardConfig));
      Log::Info(CATEGORY, "ClipboardService active on mux");
      Watch(m_clipboardEnded, &m_pClipboard->Ended(), "The viewer's clipboard input ended: session closed");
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
      // The configured port is only the first one tried: with 5000 taken the relay tries 4999, and
      // so on down. The 10 is the listen backlog.
      m_pUSB.reset(new TUSBService(display, m_pUSBStream.get(), m_config.usbPort, 10));
    } else {
      discard(mux->GetUSB());
    }
  } catch (...) {
    // No destructor runs for an object whose constructor threw, so the services already started
    // are stopped here, in the usual order, before the caller sees the exception.
    Stop();
    throw;
  }
}

VantleClientServices::~VantleClientServices() { Stop(); }

// Watches go first, so a service ending during its own teardown cannot reach OnFailed. The
// discards go next, while the channels they read still exist, and then each service before the
// stream wrapper it points to. The multiplexer must outlive this call.
void VantleClientServices::Stop() {
  m_displayFailed.Remove();
  m_keyboardEnded.Remove();
  m_pointerEnded.Remove();
  m_clipboardEnded.Remove();
  m_discards.Clear();
  m_pUSB.reset();
  m_pUSBStream.reset();
  m_pMultiMonitor.reset();
  m_pAudio.reset();
  m_pAudioStream.reset();
  m_pClipboard.reset();
  m_pClipboardStream.reset();
  m_pPointer.reset();
  m_pKeyboard.reset();
  m_pDisplay.reset();
}

// A null ended means there is nothing to watch. Only the pointer what is captured, so its text has
// to stay valid as long as the registration; the callers pass string literals.
void VantleClientServices::Watch(dispatch::Registration& registration, waitable::IWaitable* ended, const char* what) {
  if (ended) registration.AddOnce(*ended, [this, what] { OnFailed(what); });
}

void VantleClientServices::OnFailed(const char* what) {
  // An input that ended with the connection is the session's ordinary end.
  if (m_pMux->GetMux().IsEnded()) return;
  Log::Warning(SESSION_CATEGORY, "%s", what);
  // Set before the event, so whoever wakes on Failed() already finds HasFailed() true.
  m_hasFailed = true;
  m_failed.Set();
}

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
