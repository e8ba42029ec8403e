// The services of one session, started on their channels in service order
// (display, keyboard, pointer, clipboard, audio relay, monitors, USB relay),
// each only when the session's handshake admitted it. A channel without a
// running service has its messages dropped, so it never holds up the others.
//
// A viewer whose input on a service channel ends that service's reading (a
// malformed or oversized message, say), or a display whose capture had to
// stop, fails the session: the Failed event tells the owner, who removes it.
#pragma once

#include <memory>

#include "clipboard/clipboard.h"
#include "framework/dispatch/registration.h"
#include "framework/waitable/waitable.h"
#include "server/drain/discard.h"
#include "server/entry/config.h"

namespace common {
namespace mux {
namespace queued {
class PacketizedStream;
}
}  // namespace mux
namespace x11 {
class XDisplayBase;
}
}  // namespace common

namespace zelutils {

class VantleMux;

namespace server {
namespace xdamage {

class AudioService;
class ClipboardService;
class InitService;
class KeyboardService;
class MultiMonitorService;
class PointerService;
class TUSBService;
class ZELService;

// The log category of a session's own lines.
extern const char* const SESSION_CATEGORY;  // "zelutils.server.xdamage.VantleClient"

class VantleClientServices {
 public:
  // config: the handshake's copy. Every service admitted starts here; an
  // exception from building one leaves the constructor with nothing kept.
  VantleClientServices(VantleMux* mux, common::x11::XDisplayBase& display, const Config& config, InitService* init);
  // In the reverse order of starting.
  virtual ~VantleClientServices();

  waitable::IWaitable& Failed() { return m_failed; }
  bool HasFailed() const { return m_hasFailed; }

  ZELService* GetDisplay() { return m_pDisplay.get(); }
  KeyboardService* GetKeyboard() { return m_pKeyboard.get(); }
  PointerService* GetPointer() { return m_pPointer.get(); }
  ClipboardService* GetClipboard() { return m_pClipboard.get(); }
  AudioService* GetAudio() { return m_pAudio.get(); }
  MultiMonitorService* GetMultiMonitor() { return m_pMultiMonitor.get(); }
  TUSBService* GetUSB() { return m_pUSB.get(); }

 private:
  VantleClientServices(const VantleClientServices&) = delete;
  VantleClientServices& operator=(const VantleClientServices&) = delete;

  // The service's input has ended (or its capture stopped): the session fails.
  void Watch(dispatch::Registration& registration, waitable::IWaitable* ended, const char* what);
  void OnFailed(const char* what);
  void Stop();

  VantleMux* m_pMux;
  Config m_config;
  clipboard::Config m_clipboardConfig;
  std::unique_ptr<ZELService> m_pDisplay;
  std::unique_ptr<KeyboardService> m_pKeyboard;
  std::unique_ptr<PointerService> m_pPointer;
  std::unique_ptr<common::mux::queued::PacketizedStream> m_pClipboardStream;
  std::unique_ptr<ClipboardService> m_pClipboard;
  std::unique_ptr<common::mux::queued::PacketizedStream> m_pAudioStream;
  std::unique_ptr<AudioService> m_pAudio;
  std::unique_ptr<MultiMonitorService> m_pMultiMonitor;
  std::unique_ptr<common::mux::queued::PacketizedStream> m_pUSBStream;
  std::unique_ptr<TUSBService> m_pUSB;
  // One per channel that has no service here.
  Discards m_discards;
  waitable::FastEvent m_failed;
  bool m_hasFailed = false;
  dispatch::Registration m_displayFailed;
  dispatch::Registration m_keyboardEnded;
  dispatch::Registration m_pointerEnded;
  dispatch::Registration m_clipboardEnded;
};

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
