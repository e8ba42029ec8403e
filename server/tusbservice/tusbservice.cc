/*
 * Relays one local TCP connection at a time over the viewer's USB channel and announces the
 * listening port in a property on the X root window. The channel's input has one reader at any
 * moment: the discard reader while no connection is relayed, the client's proxy while one is.
 * OnConnected and OnEOS hand the input from one to the other, each stopping the old reader before
 * starting the new. If no port can be had, the service stays up with only the discard reader
 * running.
 */
#include "server/tusbservice/tusbservice.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <utility>

#include "common/tcp/acceptloop.h"
#include "common/x11/xdisplaybase.h"
#include "framework/exception/exception.h"
#include "framework/io/proxy.h"
#include "framework/logging/processlogfile.h"
#include "framework/network/network.h"
#include "framework/stream/stream.h"
#include "runtime/qel.h"
#include "transport/tcp/transport.h"

namespace zelutils {
namespace server {
namespace xdamage {

const char* const PROPERTY_VANTLE_PORT = "_VantleTUSBProxyPort";

namespace {
typedef logging::ProcessLogFile Log;
const char* const CATEGORY = "zelutils.server.xdamage.TUSBService";
}  // namespace

// Takes over the connection but only borrows the channel, which must outlive the client. An
// exception from here reaches OnConnected, which goes back to discarding.
TUSBClient::TUSBClient(network::Connection&& connection, stream::WaitableIOStream* channel,
                       const FnDisconnectNotify& notify)
    : m_pConnection(new transport::tcp::Connection(std::move(connection))), m_notify(notify) {
  // Turns off Nagle's algorithm, so small writes are not held back to be merged with later ones.
  m_pConnection->AsStream().SetProperty("+tcp.nodelay", "1");
  m_pProxy.reset(new io::Proxy(m_pConnection->AsStream(), *channel, true, TUSB_RELAY_BUFFER_SIZE, false));
  // Either direction stopping ends the relay: the local side that closed (or
  // failed) frees the port for the next connection at once, instead of
  // waiting for the viewer's side to end too.
  m_upStopped.AddOnce(m_pProxy->Up2Down(), [this] { OnEOS(); });
  m_downStopped.AddOnce(m_pProxy->Down2Up(), [this] { OnEOS(); });
}

// Both registrations capture this, so they go first. The proxy goes before the connection because
// it works on that connection's stream.
TUSBClient::~TUSBClient() {
  m_upStopped.Remove();
  m_downStopped.Remove();
  m_notify = nullptr;
  m_pProxy.reset();
  m_pConnection.reset();
}

waitable::WaitObject TUSBClient::AsWaitObject() { return m_pProxy->AsWaitObject(); }

void TUSBClient::OnEOS() {
  Log::Debug(CATEGORY, "TUSBClient EOS");
  // Both directions may stop, but the owner must be told once, so the other registration is
  // removed before the call.
  m_upStopped.Remove();
  m_downStopped.Remove();
  // The owner destroys this from here: nothing of it is touched afterwards.
  FnDisconnectNotify notify = m_notify;
  // Called through the local copy because the destructor clears m_notify, which would otherwise
  // destroy the function object while it is still running.
  if (notify) notify(this);
}

TUSBService::TUSBService(common::x11::XDisplayBase& display, stream::WaitableIOStream* channel,
                         unsigned short firstPort, unsigned long backlog)
    : m_display(display), m_pStream(channel) {
  QEL_ASSERT_MSG(m_pStream != nullptr, "pStream != nullptr");
  // Started before listening is tried, so the channel's input is read even when no port is free
  // and the constructor returns early.
  m_pDiscard.reset(new Discard(m_pStream->WaitableInput()));
  m_pDiscard->Start();
  if (!Listen(firstPort, backlog)) return;
  PublishPort();
  Log::Info(CATEGORY, "TUSBService listening on port %d", int(m_port));
}

// The client goes first and does not report back, as its destructor clears the callback, so OnEOS
// cannot restart the discard reader during teardown. A zero m_port means nothing was published.
TUSBService::~TUSBService() {
  m_pClient.reset();
  m_pAccept.reset();
  m_pDiscard->Stop();
  if (m_port) RemovePort();
}

bool TUSBService::Listen(unsigned short firstPort, unsigned long backlog) {
  const unsigned lowest = firstPort < TUSB_LOWEST_PORT ? firstPort : TUSB_LOWEST_PORT;
  // Counts down from firstPort. If that is already below TUSB_LOWEST_PORT, lowest equals it and
  // just one port is tried. The port > 0 test keeps the unsigned counter from wrapping when lowest
  // is 0; a firstPort of 0 tries nothing and ends in the error below.
  for (unsigned port = firstPort; port >= lowest && port > 0; --port) {
    try {
      // A socket that cannot be bound or listen is closed as the temporaries go.
      network::Listener listener(
          network::tcp::ipv4::Binding(
              network::tcp::Address::Loopback(network::Address::Protocol::IPV4, network::tcp::Address::Port(port)),
              true, true),
          backlog);
      m_pAccept.reset(new common::tcp::AcceptLoop(
          std::move(listener), [this](network::Connection&& c) { OnConnected(std::move(c)); }, CATEGORY));
      m_port = uint16_t(port);
      return true;
    } catch (const network::Exception& e) {
      Log::Debug(CATEGORY, "Cannot listen on TUSB port: %d, error: %x", int(port), unsigned(e.GetCode()));
    }
  }
  Log::Error(CATEGORY, "No TUSB port free from %u down to %u: the session runs without the USB relay",
             unsigned(firstPort), lowest);
  return false;
}

void TUSBService::PublishPort() {
  Display* dpy = m_display.GetDisplay();
  Atom atom = XInternAtom(dpy, PROPERTY_VANTLE_PORT, False);
  // Xlib expects format 32 data as an array of long, even where long has 64 bits, so the 16-bit
  // port is widened before its address is passed.
  long value = m_port;
  XChangeProperty(dpy, DefaultRootWindow(dpy), atom, XA_INTEGER, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&value), 1);
  XFlush(dpy);
}

void TUSBService::RemovePort() {
  // Another session's relay may have published its own port since.
  Display* dpy = m_display.GetDisplay();
  // True looks the atom up without creating it; None means the name was never interned, so no such
  // property can exist.
  Atom atom = XInternAtom(dpy, PROPERTY_VANTLE_PORT, True);
  if (atom == None) return;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window root = DefaultRootWindow(dpy);
  if (XGetWindowProperty(dpy, root, atom, 0, 1, False, XA_INTEGER, &type, &format, &count, &after, &data) == Success) {
    // A missing property or one of another type comes back with a count of 0, so data is read only
    // after the first three tests pass. The comparison leaves another session's port in place.
    if (type == XA_INTEGER && format == 32 && count == 1 && *reinterpret_cast<long*>(data) == long(m_port))
      XDeleteProperty(dpy, root, atom);
    if (data) XFree(data);
  }
  XFlush(dpy);
}

void TUSBService::OnConnected(network::Connection&& connection) {
  Log::Info(CATEGORY, "TUSBService accepted connection");
  if (m_pClient) {
    // The connection closes as it goes.
    Log::Warning(CATEGORY, "TUSBService refused a second connection while one is relayed");
    network::Connection refused(std::move(connection));
    return;
  }
  // Must come before the client is built, or the discard reader and the proxy would both take
  // bytes from the channel and the relay would lose some.
  m_pDiscard->Stop();
  try {
    m_pClient.reset(new TUSBClient(std::move(connection), m_pStream, [this](TUSBClient* c) { OnEOS(c); }));
  } catch (const exception::Exception&) {
    Log::Warning(CATEGORY, "TUSBService cannot relay the connection");
    // m_pClient must be null again here, or later connections would be refused as a second one.
    m_pClient.reset();
    m_pDiscard->Start();
    return;
  }
  Log::Debug(CATEGORY, "TUSBClient new client");
}

void TUSBService::OnEOS(TUSBClient* client) {
  Log::Debug(CATEGORY, "TUSBService EOS");
  // Ignores a notice from any client but the current one. The reset destroys the caller, which is
  // why TUSBClient::OnEOS touches no member after notifying.
  if (client != m_pClient.get()) return;
  m_pClient.reset();
  m_pDiscard->Start();
}

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
