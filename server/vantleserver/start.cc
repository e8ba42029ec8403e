/*
 * Runs the display server in one of three modes and takes it down in order. Main picks the mode
 * from stdinValue and muxServices, writes the output parameters, and then stays in the dispatcher
 * loop until something calls Exit. VantleServices either owns the network server or carries one
 * session on descriptor 0 from handshake to multiplexer to services; PerPortServices starts
 * services straight from the configuration. In both, what uses a channel must be freed before its
 * multiplexer, and the multiplexer before the stream.
 */
#include "server/vantleserver/start.h"

#include <fcntl.h>

#include <cstdio>
#include <utility>

#include "common/mux/mux.h"
#include "common/x11/xdisplaybase.h"
#include "framework/dispatch/dispatch.h"
#include "framework/exception/exception.h"
#include "framework/file/file.h"
#include "framework/logging/processlogfile.h"
#include "framework/stream/fdstream.h"
#include "server/drain/discard.h"
#include "server/handshake/initservice.h"
#include "server/inputservice/keyboardservice.h"
#include "server/inputservice/pointerservice.h"
#include "server/multimonservice/multimonservice.h"
#include "server/tusbservice/tusbservice.h"
#include "server/vantleserver/clientservices.h"
#include "server/vantleserver/vantlemux.h"
#include "server/vantleserver/vantleserver.h"
#include "server/zelservice/zelservice.h"
#include "zel/protocol/encode/display.h"

namespace zelutils {
namespace server {
namespace xdamage {

const char* const STDOUT = "-";
const char* const TOKEN_AUTH = "authtoken:";
const char* const PARAMS_END = "\n";

namespace {
typedef logging::ProcessLogFile Log;
const char* const CATEGORY = "zelutils.server.xdamage";
// Write only, create, truncate.
const uint32_t OUTPUT_FLAGS = 0xC1;
const uint32_t OUTPUT_MODE = 0660;
}  // namespace

void OutputParams::OpenOutput(const std::string& path) {
  if (path == STDOUT) {
    m_pSink.reset(new stream::posix::fd::Stream(1));
    return;
  }
  try {
    m_pSink.reset(new file::File(path.c_str(), OUTPUT_FLAGS, OUTPUT_MODE));
  } catch (const file::Exception&) {
    Log::Error(CATEGORY, "Cannot open output file for writing: %s", path.c_str());
  }
}

// Sends the piece in as many writes as it takes: if only 4 of the 10 bytes of TOKEN_AUTH go out at
// first, rest then covers the last 6. A write that takes 0 bytes ends the attempt, since repeating
// it might never finish.
void OutputParams::WritePiece(const std::string& piece) {
  buffer::Buffer rest(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
  while (rest.Size()) {
    uint64_t n;
    try {
      n = m_pSink->Output().Write(rest);
    } catch (const stream::WouldBlockException&) {
      // A blocking sink on the loop's thread: a full pipe is waited for.
      stream::posix::fd::Stream* fd = dynamic_cast<stream::posix::fd::Stream*>(m_pSink.get());
      if (!fd) return;
      waitable::WaitFor(fd->WaitableOutput(), true);
      continue;
    }
    if (n == 0) return;
    rest = buffer::Buffer(rest.Data() + n, rest.Size() - n);
  }
}

void OutputParams::Write() {
  if (!m_pSink) return;
  try {
    if (m_pToken) {
      static const char kHex[] = "0123456789abcdef";
      std::string hex;
      const uint8_t* p = m_pToken->Data();
      for (uint64_t i = 0; i < m_pToken->Size(); ++i) {
        // High half first: a byte 0x0A gives "0a" and 0xF3 gives "f3", so each byte is two digits
        // and leading zeros are kept.
        hex += kHex[p[i] >> 4];
        hex += kHex[p[i] & 0xF];
      }
      WritePiece(TOKEN_AUTH);
      WritePiece(hex);
    }
    WritePiece(PARAMS_END);
  } catch (const stream::EOSException&) {
    Log::Error(CATEGORY, "Cannot write the output parameters: the output is closed");
  } catch (const exception::Exception&) {
    Log::Error(CATEGORY, "Cannot write the output parameters");
  }
}

VantleServices::VantleServices(common::x11::XDisplayBase& display, Config& config)
    : m_display(display), m_config(config) {}

VantleServices::~VantleServices() {
  StopSession();
  m_inited.Remove();
  m_pInit.reset();
  m_pServer.reset();
}

bool VantleServices::StartServer() {
  m_pServer.reset(new VantleServer(m_display, m_config));
  if (!m_pServer->CreateTransportStack()) return false;
  m_pServer->StartListening();
  m_pServer->StartAccept();
  return true;
}

// Returns without waiting for the viewer; OnInited runs later, when the handshake signals its end.
// The stream must outlive the session built on it.
void VantleServices::StartStdinSession(stream::WaitableIOStream& stream) {
  m_pStream = &stream;
  m_pInit.reset(new InitService(stream, m_config));
  m_inited.AddOnce(*m_pInit, [this] { OnInited(); });
}

void VantleServices::OnInited() {
  // A handshake that did not succeed leaves the multiplexer and services empty while the loop
  // keeps running.
  if (m_pInit->GetResult() != InitService::RESULT_OK) return;
  try {
    // The multiplexer starts reading the stream as soon as it is built, so it may exist only after
    // the handshake has finished with the same stream.
    m_pMux.reset(new VantleMux(*m_pStream));
    m_pServices.reset(new VantleClientServices(m_pMux.get(), m_display, m_pInit->GetConfig(), m_pInit.get()));
  } catch (...) {
    Log::Error(SESSION_CATEGORY, "Failed to start the session's services: session closed");
    StopSession();
    return;
  }
  // The program keeps serving the display after the session, as after its end.
  m_failed.AddOnce(m_pServices->Failed(), [this] { StopSession(); });
}

// Also called when no session ever started or only the multiplexer was built; resetting an empty
// pointer does nothing. The services use channels owned by m_pMux, so they go first.
void VantleServices::StopSession() {
  m_failed.Remove();
  m_pServices.reset();
  m_pMux.reset();
}

namespace {

// The services without handshake: over a multiplexer on descriptor 0, or on
// listening ports of their own.
class PerPortServices {
 public:
  PerPortServices(common::x11::XDisplayBase& display, Config& config, stream::WaitableIOStream* stdinStream) {
    const int bits = config.stdinValue;
    // The value 4 leaves descriptor 0 to the keyboard alone, so no multiplexer may read it. Other
    // nonzero values select services over the multiplexer by their bits: 6 is pointer (2) plus
    // keyboard (4).
    if (stdinStream && bits != PER_PORT_KEYBOARD_ONLY) m_pMux.reset(new VantleMux(*stdinStream));
    const bool listens = !m_pMux && (config.display || config.pointer || (bits & PER_PORT_POINTER));
    if (listens)
      Log::Warning(CATEGORY, "The per-port mode has no authentication: anyone who reaches its ports gets the desktop");
    if (config.display) {
      m_pDisplay.reset(new ZELService());
      std::unique_ptr<zel::protocol::encode::Display> encoder;
      if (m_pMux) encoder.reset(new zel::protocol::encode::Display(m_pMux->GetMux(), m_pDisplay->GetStreamInfo()));
      m_pDisplay->Init(display, config.tls, config.recordPath ? config.recordPath->c_str() : nullptr,
                       unsigned(config.frameRate), config.server, std::move(encoder));
      if (m_pMux) m_disconnected.Add(m_pMux->GetMux(), [] { OnDisconnected(); });
    }
    if (config.pointer || (bits & PER_PORT_POINTER)) {
      if (m_pMux) {
        Log::Info(POINTER_CATEGORY, "Pointer active on proxy");
        m_pPointer.reset(new PointerService(display, 0, &m_pMux->GetPointer()));
        WatchEnded(m_pointerEnded, m_pPointer->Ended(), m_pMux->GetPointer());
      } else {
        // The pointer listens one port below the server's: 5000 gives 4999.
        m_pPointer.reset(new PointerService(display, uint16_t(config.server.port - 1), nullptr));
      }
    } else if (m_pMux) {
      Drain(m_pMux->GetPointer());
    }
    if (bits & PER_PORT_KEYBOARD) {
      if (m_pMux) {
        m_pKeyboard.reset(new KeyboardService(display, 0, config.universalKeymap, config.keyboardRules.c_str(),
                                              &m_pMux->GetKeyboard()));
        WatchEnded(m_keyboardEnded, m_pKeyboard->Ended(), m_pMux->GetKeyboard());
      } else if (bits == PER_PORT_KEYBOARD_ONLY) {
        m_pKeyboard.reset(
            new KeyboardService(display, config.universalKeymap, config.keyboardRules.c_str(), *stdinStream));
      }
    } else if (m_pMux) {
      Drain(m_pMux->GetKeyboard());
    }
    if (m_pMux && (bits & PER_PORT_MULTIMONITOR))
      m_pMultiMonitor.reset(
          new MultiMonitorService(display, &m_pMux->GetMultiMonitor(), config.dpiProgram, config.xserver));
    else if (m_pMux)
      Drain(m_pMux->GetMultiMonitor());
    if (m_pMux && (bits & PER_PORT_USB))
      m_pUSB.reset(new TUSBService(display, &m_pMux->GetUSB(), config.usbPort, 10));
    else if (m_pMux)
      Drain(m_pMux->GetUSB());
    if (m_pMux) {
      // No bit selects clipboard or audio in this mode, so their channels are drained whenever
      // there is a multiplexer.
      Drain(m_pMux->GetClipboard());
      Drain(m_pMux->GetAudio());
    }
  }

  // The registrations go first because WatchEnded's callbacks would add to m_discards. The
  // discards and services use the multiplexer's channels, so it goes last.
  ~PerPortServices() {
    m_disconnected.Remove();
    m_keyboardEnded.Remove();
    m_pointerEnded.Remove();
    m_discards.Clear();
    m_pUSB.reset();
    m_pMultiMonitor.reset();
    m_pKeyboard.reset();
    m_pPointer.reset();
    m_pDisplay.reset();
    m_pMux.reset();
  }

  // The end of descriptor 0's stream ends the program.
  static void OnDisconnected() {
    printf("Client disconnected\n");
    fflush(stdout);
    dispatch::DispatcherBase::Get()->Exit();
  }

 private:
  PerPortServices(const PerPortServices&) = delete;
  PerPortServices& operator=(const PerPortServices&) = delete;

  void Drain(common::mux::Stream& channel) { m_discards.Add(channel.WaitableInput()); }
  // A channel whose decoder stopped reading is drained from then on.
  void WatchEnded(dispatch::Registration& registration, waitable::IWaitable* ended, common::mux::Stream& channel) {
    // Unlike a session, which fails when such an input ends, this mode carries on with its other
    // services. A null ended leaves nothing to watch.
    if (ended) registration.AddOnce(*ended, [this, &channel] { Drain(channel); });
  }

  std::unique_ptr<VantleMux> m_pMux;
  std::unique_ptr<ZELService> m_pDisplay;
  std::unique_ptr<PointerService> m_pPointer;
  std::unique_ptr<KeyboardService> m_pKeyboard;
  std::unique_ptr<MultiMonitorService> m_pMultiMonitor;
  std::unique_ptr<TUSBService> m_pUSB;
  Discards m_discards;
  dispatch::Registration m_disconnected;
  dispatch::Registration m_keyboardEnded;
  dispatch::Registration m_pointerEnded;
};

}  // namespace

void Main(Config& config) {
  std::unique_ptr<OutputParams> params;
  if (!config.outputParamsFile.empty()) {
    params.reset(new OutputParams());
    params->OpenOutput(config.outputParamsFile);
  }
  // Declared ahead of the services because they are given references to it, so it is destroyed
  // after them on any way out.
  common::x11::XDisplay display;
  std::unique_ptr<stream::posix::fd::Stream> stdinStream;
  std::unique_ptr<VantleServices> services;
  std::unique_ptr<PerPortServices> perPort;
  bool run = true;
  // Value 0 with muxServices is the network server; a nonzero value with muxServices is one
  // session on descriptor 0; without muxServices the services start per port, with a stream only
  // for a nonzero value.
  if (config.stdinValue == 0 && config.muxServices) {
    services.reset(new VantleServices(display, config));
    run = services->StartServer();
    if (run && params) params->SetToken(services->GetServer()->GetToken());
  } else {
    if (config.stdinValue != 0) {
      // The other status flags are kept. O_NONBLOCK belongs to the open file description, so a
      // standard output sharing it, as is common on a terminal, becomes non-blocking too;
      // WritePiece waits in that case.
      fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
      stdinStream.reset(new stream::posix::fd::Stream(0));
    }
    if (config.muxServices) {
      services.reset(new VantleServices(display, config));
      services->StartStdinSession(*stdinStream);
    } else {
      perPort.reset(new PerPortServices(display, config, stdinStream.get()));
    }
  }
  if (run) {
    // The token pointer comes from the server, which is still alive here. Writing after
    // StartServer means a reader of the line finds the server already accepting.
    if (params) params->Write();
    dispatch::DispatcherBase::Get()->Dispatch();
  }
  // What uses a channel goes before the multiplexer owning it, and whatever
  // reads or writes descriptor 0 before its stream.
  perPort.reset();
  services.reset();
  stdinStream.reset();
  params.reset();
  dispatch::DispatcherBase::Get()->Exit();
}

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
