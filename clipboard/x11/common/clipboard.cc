/*
 * Bridges the X selections PRIMARY and CLIPBOARD to a peer clipboard, in both directions, through
 * a hidden window. When another X client owns a selection, the peer is told, and its requests
 * become selection conversions whose results return later as X events. When the peer owns the
 * clipboard, the hidden window takes both selections, and X requests wait in m_replies until the
 * peer's formats or data arrive or their deadline passes. Data too large for one property is moved
 * in pieces (INCR), with separate state for each direction. Nothing here waits for the peer: the
 * state between a question and its answer lives in Bridge's members.
 */
#include "clipboard/x11/common/clipboard.h"

#include <langinfo.h>

#include <clocale>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "clipboard/protocol/common/clipboard.h"
#include "clipboard/x11/common/formatmap.h"
#include "common/x11/ignoreerrors.h"
#include "common/x11/owners.h"
#include "common/x11/xdisplaybase.h"
#include "framework/buffer/bytequeue.h"
#include "framework/dispatch/registration.h"
#include "framework/logging/processlogfile.h"
#include "framework/waitable/waitable.h"
#include "runtime/qel.h"

namespace clipboard {
namespace x11 {
namespace common {

// With a size of 5 by 5 at (-5, -5) the window covers -5 to -1 on both axes, just outside the root
// window's corner at (0, 0).
const ::common::graphics::Point Clipboard::HIDDEN_WINDOW_OFFSET(-5, -5);
const ::common::graphics::Extent Clipboard::HIDDEN_WINDOW_SIZE(5, 5);
// 67108864 - 13 - 1 = 67108850 bytes, so that the data and its 13-byte header together stay one
// byte below MAX_DATA_SIZE.
const uint64_t Clipboard::MAX_OWNER_DATA_SIZE = MAX_DATA_SIZE - protocol::common::SET_DATA_HEADER_SIZE - 1;

namespace {

typedef logging::ProcessLogFile Log;

constexpr char CATEGORY_INITIALISE[] = "clipboard.x11.common.Clipboard.Initialise";
constexpr char CATEGORY_ON_EVENT[] = "clipboard.x11.common.Clipboard.OnEvent";
constexpr char CATEGORY_SELECTION_CHANGED[] = "clipboard.x11.common.Clipboard.ProcessSelectionChanged";
constexpr char CATEGORY_SELECTION_NOTIFY[] = "clipboard.x11.common.Clipboard.ProcessSelectionNotify";
constexpr char CATEGORY_SELECTION_REQUEST[] = "clipboard.x11.common.Clipboard.ProcessSelectionRequest";
constexpr char CATEGORY_GET_PROPERTY_DATA[] = "clipboard.x11.common.Clipboard.GetPropertyData";
constexpr char CATEGORY_INCR[] = "clipboard.x11.common.Clipboard.ProcessIncrData";
constexpr char CATEGORY_SET_DATA[] = "clipboard.x11.common.Clipboard.OnSetData";
constexpr char CATEGORY_ERROR_HANDLER[] = "clipboard.x11.common.Clipboard.ErrorHandler";

// The targets read from an X owner; the rest of a longer list is left out.
constexpr long MAX_TARGETS = 1024;
// Longer names from the viewer are never made into atoms.
constexpr size_t MAX_ATOM_NAME_LENGTH = 256;
// Data larger than one request goes to a requestor in pieces of this size,
// each written when the requestor deleted the one before (INCR).
constexpr uint64_t INCR_PIECE_SIZE = 1ull << 20;
// A data buffer grown past this is given back once its transfer is over.
constexpr uint64_t KEPT_BUFFER_CAPACITY = 1ull << 20;

// Hears the errors of requests that another client made fail (a requestor
// that vanished, an unknown atom), which the guard keeps from the process's
// handler.
int ignoreErrors(Display*, XErrorEvent* e) {
  Log::Warning(CATEGORY_ERROR_HANDLER, "Request %u.%u %lu failed with error code: %u", unsigned(e->request_code),
               unsigned(e->minor_code), e->serial, unsigned(e->error_code));
  // Xlib ignores the value; returning at all is what lets the process go on.
  return 0;
}

// The shared guard, reporting each error it drops with the bridge's line.
struct ErrorTrap : ::common::x11::IgnoreErrors {
  explicit ErrorTrap(Display* d) : IgnoreErrors(d, ignoreErrors) {}
};

// A property's value as Xlib returned it, freed with it.
struct PropertyValue {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  // What the server still holds beyond the part read. After a read of zero bytes this is the whole
  // size, which ProcessSelectionNotify relies on.
  unsigned long bytesAfter = 0;
  unsigned char* data = nullptr;
  PropertyValue() = default;
  PropertyValue(const PropertyValue&) = delete;
  PropertyValue& operator=(const PropertyValue&) = delete;
  ~PropertyValue() { Free(); }
  // Resets the pointer, so one object can be read into repeatedly and the destructor does not free
  // twice.
  void Free() {
    if (data) XFree(data);
    data = nullptr;
  }
  // Reads at most maxBytes (rounded up to four) from the start; false when
  // the property cannot be read.
  bool Read(Display* d, Window w, Atom property, uint64_t maxBytes) {
    Free();
    // Xlib counts in units of four bytes: 5 bytes become 2 units, and 0 stays 0, which fetches
    // only the type and size.
    const long units = long((maxBytes + 3) / 4);
    // A missing property also returns Success, with type None, format 0 and no items, so true does
    // not mean that there is a value.
    return XGetWindowProperty(d, w, property, 0, units, False, AnyPropertyType, &type, &format, &items, &bytesAfter,
                              &data) == Success;
  }
  // The value's size in the server's terms (Xlib keeps format-32 items as
  // longs and format-16 items as shorts).
  uint64_t Bytes() const { return uint64_t(items) * uint64_t(format / 8); }
  // The value's bytes as the server holds them: format-32 items narrowed
  // from longs to their 32 bits.
  void AppendTo(std::vector<uint8_t>& out) const {
    // Where long has 64 bits, three items take 24 bytes in memory but 12 on the server, so copying
    // Bytes() straight from data would give the wrong bytes.
    if (format == 32) {
      const long* v = reinterpret_cast<const long*>(data);
      for (unsigned long i = 0; i < items; ++i) {
        const uint32_t x = uint32_t(v[i]);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&x);
        out.insert(out.end(), p, p + 4);
      }
    } else if (data) {
      out.insert(out.end(), data, data + Bytes());
    }
  }
};

}  // namespace

// Listens to both sides: On... callbacks come from the peer, OnEvent from the X display. Both
// expect an attached peer where they need to answer it, and Peer asserts that.
class Clipboard::Bridge final : public ::common::x11::XDisplayBase::IEventHandler, public IClipboard::INotify {
 public:
  Bridge(::common::x11::XDisplayBase& display, const Config& config);
  ~Bridge();

  void AttachSubClipboard(IClipboard* peer);
  void DetachSubClipboard();

  bool OnEvent(XEvent& event) override;

  void OnAcquireOwner() override;
  void OnReleaseOwner() override;
  // Taking the selections again under a new time is how X clients watching the owner learn that
  // the content changed.
  void OnChanged() override { OnAcquireOwner(); }
  void OnGetFormats() override;
  void OnSetFormats(const Formats& formats) override;
  void OnGetData(const Format& format) override;
  void OnSetData(const DataPacket& packet) override;
  // Only leaves a mark; ProcessClipboardData consumes it and sends an empty result in place of the
  // data.
  void OnCancelData() override { m_dataCancelled = true; }
  void OnGetConfig() override;
  void OnSetConfig(const Config& config) override { m_config = config; }
  void OnAck() override {}

 private:
  // A prepared answer to one X requestor, waiting for the viewer's.
  struct Reply {
    // FORMATS is answered by OnSetFormats, DATA by OnSetData.
    enum Kind { FORMATS, DATA } kind;
    // Complete but for the outcome: SendReply sets the property in a copy, to the requested one
    // for success or None for refusal.
    XSelectionEvent event;
    std::string target;
    // An absolute time on the QELTimeNow clock, not a duration.
    uint64_t deadline;
  };

  IClipboard& Peer() const {
    QEL_ASSERT_MSG(m_pSubClipboard != nullptr, "m_pSubClipboard != nullptr");
    return *m_pSubClipboard;
  }
  // The hidden window does not count as foreign, so the bridge never reads back what it offers
  // itself.
  bool IsForeign(Window owner) const { return owner != None && owner != m_window; }

  void ProcessSelectionChanged(Time time, Atom selection);
  // Gives up PRIMARY and CLIPBOARD where the hidden window owns them.
  void GiveUpSelections();
  void ProcessSelectionRequest(const XSelectionRequestEvent& request);
  void ProcessSelectionNotify(const XSelectionEvent& event);
  void ProcessIncrData(const XPropertyEvent& event);
  void ProcessClipboardData(const uint8_t* data, size_t size);
  void SendFormatList(const std::vector<Atom>& atoms);
  void SendNoData();

  Time GetTimestamp();
  void ConvertSelection(Atom selection, Atom target, Atom property, Time time);
  std::string AtomName(Atom atom);
  // Names of the format table are created; any other name only looked up.
  Atom InternFormat(const std::string& name);

  bool Queue(const XSelectionEvent& event, Reply::Kind kind, const std::string& target);
  std::deque<Reply>::iterator Oldest(Reply::Kind kind);
  void SendReply(XSelectionEvent event, Atom property);
  // The empty answer (property None), to a requestor that may be gone.
  void Refuse(const XSelectionEvent& event);
  void AnswerWithData(const Reply& reply);
  // Data too large for one request, to one requestor at a time.
  void StartIncrSend(const Reply& reply, Atom type);
  void ContinueIncrSend();
  void EndIncrSend();
  void ArmSendTimer();
  void Drop(std::deque<Reply>::iterator it);
  void ArmReplyTimer();
  void OnReplyTimeout();
  void ResetOutgoing();

  IClipboard* m_pSubClipboard = nullptr;
  ::common::x11::XDisplayBase& m_display;
  Display* m_pDisplay;
  // The last list from either side: the X owner's from SendFormatList or the viewer's from
  // OnSetFormats. OnGetData chooses its target with it.
  Formats m_formats;
  Config m_config;

  // From the viewer for an X requestor.
  buffer::ByteQueue m_outgoing;
  // The limit set by the FIRST chunk. It is zero between transfers, so bytes that come without a
  // FIRST are not kept.
  uint64_t m_outgoingTotal = 0;
  bool m_discarding = false;  // the rest of a refused transfer is dropped
  // From an X owner in pieces.
  buffer::ByteQueue m_incoming;
  // Set once the pieces exceed the limit. The transfer then runs on to its end, with the contents
  // dropped.
  bool m_incomingOverflow = false;

  // The INCR transfer to a requestor in progress, if any.
  struct IncrSend {
    Window requestor;
    Atom property;
    Atom type;
    // The events this client had selected on the requestor's window before, put back by
    // EndIncrSend.
    long previousMask;
    // What has not been sent yet; each piece is consumed from the front.
    buffer::ByteQueue data;
  };
  std::unique_ptr<IncrSend> m_pSend;
  waitable::Timer m_sendTimer;
  dispatch::Registration m_sendTimeout;

  // In order of arrival. The viewer's answers name no request, so each goes to the oldest reply of
  // its kind.
  std::deque<Reply> m_replies;
  waitable::Timer m_replyTimer;
  dispatch::Registration m_replyTimeout;

  Window m_window = None;
  Atom m_atomTargets = None;
  // A different property from m_atomClipboardProp, so that ProcessSelectionNotify can tell a list
  // of targets from data by the property alone.
  Atom m_atomTargetsProp = None;
  Atom m_atomClipboard = None;
  Atom m_atomClipboardProp = None;
  Atom m_atomTimestamp = None;
  Atom m_atomIncr = None;
  Atom m_atomTimestampProp = None;
  // The selection that OnGetFormats and OnGetData read from; ProcessSelectionChanged moves it to
  // the one last taken by another client.
  Atom m_selectionPriority = XA_PRIMARY;
  // Set when the selections are claimed and also before each conversion. GetTimestamp compares
  // with it to avoid handing out the same time twice running.
  Time m_ownershipTime = 0;
  // Zero means XFIXES is absent; event numbers of extensions are never zero.
  int m_xfixesEventBase = 0;
  // Whether the viewer already knows that an X client owns a selection: the next change is then
  // Changed instead of AcquireOwner.
  bool m_announced = false;
  bool m_incr = false;
  bool m_dataCancelled = false;
};

// Interns the atoms, creates the hidden window and asks for ownership changes. No event is handled
// yet: that starts with AttachSubClipboard.
Clipboard::Bridge::Bridge(::common::x11::XDisplayBase& display, const Config& config)
    : m_display(display),
      m_pDisplay(display.GetDisplay()),
      m_config(config),
      m_outgoing(4096, MAX_DATA_SIZE),
      m_incoming(4096, MAX_OWNER_DATA_SIZE) {
  QEL_ASSERT_MSG(m_pDisplay != nullptr, "display.GetDisplay()");
  Display* d = m_pDisplay;

  char* names[] = {const_cast<char*>("TARGETS"),
                   const_cast<char*>("VANTLE_CLIPBOARD_TARGETS"),
                   const_cast<char*>("CLIPBOARD"),
                   const_cast<char*>("VANTLE_CLIPBOARD"),
                   const_cast<char*>("TIMESTAMP"),
                   const_cast<char*>("INCR"),
                   const_cast<char*>(VANTLE_TIMESTAMP_PROP)};
  // The indexes below follow the order of names, so the two lists must change together.
  Atom atoms[7];
  XInternAtoms(d, names, 7, False, atoms);
  m_atomTargets = atoms[0];
  m_atomTargetsProp = atoms[1];
  m_atomClipboard = atoms[2];
  m_atomClipboardProp = atoms[3];
  m_atomTimestamp = atoms[4];
  m_atomIncr = atoms[5];
  m_atomTimestampProp = atoms[6];

  // Format names travel in the locale's encoding.
  const char* locale = setlocale(LC_CTYPE, "");
  Log::Debug(CATEGORY_INITIALISE, "Lang %s, Codeset %s", locale ? locale : "(none)", nl_langinfo(CODESET));

  XSetWindowAttributes attributes;
  memset(&attributes, 0, sizeof attributes);
  // Keeps a window manager from taking charge of the window while it is briefly mapped.
  attributes.override_redirect = True;
  m_window = XCreateWindow(d, RootWindow(d, DefaultScreen(d)), HIDDEN_WINDOW_OFFSET.x, HIDDEN_WINDOW_OFFSET.y,
                           HIDDEN_WINDOW_SIZE.width, HIDDEN_WINDOW_SIZE.height, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect, &attributes);
  XMapWindow(d, m_window);
  XUnmapWindow(d, m_window);
  // Both GetTimestamp and the reading of INCR pieces depend on property events for this window;
  // without them GetTimestamp would wait forever.
  XSelectInput(d, m_window, PropertyChangeMask);

  int eventBase = 0, errorBase = 0;
  if (XFixesQueryExtension(d, &eventBase, &errorBase)) {
    int major = 1, minor = 0;
    // The extension requires a client to state its version before using other requests.
    XFixesQueryVersion(d, &major, &minor);
    m_xfixesEventBase = eventBase;
    // Besides a new owner, the mask covers an owner whose window or connection goes away, so a
    // selection left without an owner is noticed too.
    const unsigned long mask = XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                               XFixesSelectionClientCloseNotifyMask;
    XFixesSelectSelectionInput(d, m_window, XA_PRIMARY, mask);
    XFixesSelectSelectionInput(d, m_window, m_atomClipboard, mask);
  }
  XFlush(d);
}

// Detaches first, so that neither side calls in during the teardown. Requestors still waiting are
// then refused rather than left to their own timeouts, and the window goes last.
Clipboard::Bridge::~Bridge() {
  DetachSubClipboard();
  if (m_pSend) EndIncrSend();
  m_replyTimeout.Remove();
  if (!m_replies.empty()) {
    ErrorTrap trap(m_pDisplay);
    for (const Reply& r : m_replies) SendReply(r.event, None);
  }
  XDestroyWindow(m_pDisplay, m_window);
  XFlush(m_pDisplay);
}

// The peer pointer is set before the event handler is added, because handling an event can already
// call Peer.
void Clipboard::Bridge::AttachSubClipboard(IClipboard* peer) {
  m_pSubClipboard = peer;
  peer->AttachNotify(*this);
  m_display.AddEventHandler(this);
}

// Undoes the attachment in reverse order, so no event can find the pointer cleared. Without a peer
// it does nothing, which lets the destructor call it after an explicit detach.
void Clipboard::Bridge::DetachSubClipboard() {
  if (!m_pSubClipboard) return;
  m_display.RemoveEventHandler(this);
  m_pSubClipboard->DetachNotify(*this);
  m_pSubClipboard = nullptr;
}

bool Clipboard::Bridge::OnEvent(XEvent& event) {
  switch (event.type) {
    case EnterNotify:
      Log::Debug(CATEGORY_ON_EVENT, "EnterNotify");
      // Without XFIXES any pointer crossing is the moment to look again.
      if (!m_xfixesEventBase) ProcessSelectionChanged(event.xcrossing.time, None);
      break;
    case PropertyNotify:
      Log::Debug(CATEGORY_ON_EVENT, "PropertyNotify");
      // The window also gets events for the timestamp property and the target list, hence the test
      // of the atom as well as of m_incr.
      if (m_incr && event.xproperty.window == m_window && event.xproperty.atom == m_atomClipboardProp)
        ProcessIncrData(event.xproperty);
      if (m_pSend && event.xproperty.window == m_pSend->requestor && event.xproperty.atom == m_pSend->property &&
          event.xproperty.state == PropertyDelete)
        ContinueIncrSend();
      break;
    case SelectionClear:
      Log::Debug(CATEGORY_ON_EVENT, "SelectionClear");
      // Losing one selection gives up the other: the viewer's clipboard is
      // no longer the one X clients see.
      if (event.xselectionclear.window == m_window) GiveUpSelections();
      break;
    case SelectionRequest:
      Log::Debug(CATEGORY_ON_EVENT, "SelectionRequest");
      if (event.xselectionrequest.owner == m_window) ProcessSelectionRequest(event.xselectionrequest);
      break;
    case SelectionNotify:
      Log::Debug(CATEGORY_ON_EVENT, "SelectionNotify");
      if (event.xselection.requestor == m_window) ProcessSelectionNotify(event.xselection);
      break;
    default:
      // The extension's event numbers are assigned by the server at run time, so this cannot be a
      // case label.
      if (m_xfixesEventBase && event.type == m_xfixesEventBase + XFixesSelectionNotify) {
        Log::Debug(CATEGORY_ON_EVENT, "XFixesSelectionNotify");
        const XFixesSelectionNotifyEvent& e = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
        if (e.window == m_window) ProcessSelectionChanged(e.timestamp, e.selection);
      }
      break;
  }
  return true;
}

// Looks up both owners anew rather than relying on the event, then tells the viewer. If no other
// client owns a selection but the hidden window still holds one, neither branch applies and
// nothing is sent.
void Clipboard::Bridge::ProcessSelectionChanged(Time, Atom selection) {
  IClipboard& peer = Peer();
  if (!m_config.enabled) return;
  Window primary, clipboard;
  {
    ::common::x11::ServerGrab grab(m_pDisplay);
    // The grab makes the two answers one consistent picture; otherwise an owner could change
    // between them.
    primary = XGetSelectionOwner(m_pDisplay, XA_PRIMARY);
    clipboard = XGetSelectionOwner(m_pDisplay, m_atomClipboard);
  }
  Log::Debug(CATEGORY_SELECTION_CHANGED, "aSelection %x, wOwnerPrimary %x, wOwnerClipboard %x", unsigned(selection),
             unsigned(primary), unsigned(clipboard));
  if (IsForeign(primary) || IsForeign(clipboard)) {
    // The first foreign owner is announced as AcquireOwner and further changes as Changed, until a
    // release or the viewer's own claim resets the flag.
    if (m_announced) {
      peer.Changed();
    } else {
      peer.AcquireOwner();
      m_announced = true;
    }
    // Read from the selection that changed while another client owns it;
    // when it was the one given up, from the other.
    if (selection == m_atomClipboard)
      m_selectionPriority = IsForeign(clipboard) ? m_atomClipboard : XA_PRIMARY;
    else if (selection == XA_PRIMARY)
      m_selectionPriority = IsForeign(primary) ? XA_PRIMARY : m_atomClipboard;
    Log::Debug(CATEGORY_SELECTION_CHANGED, "aSelectionPriority %x", unsigned(m_selectionPriority));
  } else if (primary == None && clipboard == None) {
    peer.ReleaseOwner();
    m_announced = false;
    m_selectionPriority = XA_PRIMARY;
  }
}

// The grab closes the gap between the check and the release. Without it another client could claim
// the selection in between and lose it to the release, which is made with CurrentTime.
void Clipboard::Bridge::GiveUpSelections() {
  ::common::x11::ServerGrab grab(m_pDisplay);
  for (Atom selection : {Atom(XA_PRIMARY), m_atomClipboard})
    if (XGetSelectionOwner(m_pDisplay, selection) == m_window)
      XSetSelectionOwner(m_pDisplay, selection, None, CurrentTime);
}

namespace {
struct TimestampMatch {
  Window window;
  Atom atom;
};
// Picks out only the notification for the timestamp property, so XIfEvent leaves other events in
// the queue for OnEvent.
Bool IsTimestampNotify(Display*, XEvent* e, XPointer arg) {
  const TimestampMatch* m = reinterpret_cast<const TimestampMatch*>(arg);
  return e->type == PropertyNotify && e->xproperty.window == m->window && e->xproperty.atom == m->atom;
}
}  // namespace

// Takes the last time seen from the server when it is known and differs from m_ownershipTime;
// otherwise it makes the server report its current time through a property change.
Time Clipboard::Bridge::GetTimestamp() {
  Time t = m_display.GetLastServerTime();
  if (t == 0 || t == m_ownershipTime) {
    // An empty append changes nothing but is notified with the server's time.
    XChangeProperty(m_pDisplay, m_window, m_atomTimestampProp, m_atomTimestampProp, 8, PropModeAppend, nullptr, 0);
    TimestampMatch match{m_window, m_atomTimestampProp};
    XEvent e;
    // Sends the buffered requests and blocks until the notification comes back, so this costs a
    // round trip.
    XIfEvent(m_pDisplay, &e, IsTimestampNotify, reinterpret_cast<XPointer>(&match));
    t = e.xproperty.time;
  }
  Log::Debug("clipboard.x11.common.Clipboard.GetTimestamp", "timestamp %x", unsigned(t));
  return t;
}

// Starts a conversion and returns; the result arrives as a SelectionNotify. If the owner vanished
// or is the hidden window, nothing is asked, as the request would come back to the bridge itself.
void Clipboard::Bridge::ConvertSelection(Atom selection, Atom target, Atom property, Time time) {
  if (!IsForeign(XGetSelectionOwner(m_pDisplay, selection))) return;
  // Removes a value left from an earlier conversion, so it cannot be taken for the new answer.
  XDeleteProperty(m_pDisplay, m_window, property);
  XConvertSelection(m_pDisplay, selection, target, property, m_window, time);
  XFlush(m_pDisplay);
}

std::string Clipboard::Bridge::AtomName(Atom atom) {
  if (atom == None) return std::string();
  // The atom can come from another client's request and be invalid. The trap absorbs the error,
  // the name stays null, and the caller gets an empty string.
  ErrorTrap trap(m_pDisplay);
  char* name = XGetAtomName(m_pDisplay, atom);
  std::string s = name ? name : "";
  if (name) XFree(name);
  return s;
}

// Returns None for an empty name, for one above 256 bytes, and for a name outside the format table
// that the server does not know yet. Callers must test for None before using it as a target.
Atom Clipboard::Bridge::InternFormat(const std::string& name) {
  if (name.empty() || name.size() > MAX_ATOM_NAME_LENGTH) return None;
  // A viewer's own names must not grow the X server's atom table.
  return XInternAtom(m_pDisplay, name.c_str(), IsTableName(name) ? False : True);
}

// A default packet has neither flags nor bytes, which OnSetData at a receiving bridge treats as a
// refusal.
void Clipboard::Bridge::SendNoData() { Peer().SetData(DataPacket()); }

// ---- Reading from an X owner on the viewer's behalf.

void Clipboard::Bridge::OnGetFormats() {
  IClipboard& peer = Peer();
  if (!m_config.enabled) {
    // Answers even when disabled, as the other side may have a request waiting on it.
    peer.SetFormats(Formats());
    return;
  }
  Log::Debug("clipboard.x11.common.Clipboard.OnGetFormats", "aSelectionPriority %x", unsigned(m_selectionPriority));
  const Window owner = XGetSelectionOwner(m_pDisplay, m_selectionPriority);
  m_ownershipTime = GetTimestamp();
  if (IsForeign(owner)) {
    // The answer comes through ProcessSelectionNotify under the targets property, and
    // SendFormatList then passes it to the viewer.
    ConvertSelection(m_selectionPriority, m_atomTargets, m_atomTargetsProp, m_ownershipTime);
  } else {
    Log::Debug("clipboard.x11.common.Clipboard.OnGetFormats", "No formats available");
    peer.SetFormats(Formats());
  }
}

void Clipboard::Bridge::OnGetData(const Format& format) {
  // Called only for its assertion, so a missing peer is noticed before any X request is made.
  Peer();
  if (!m_config.enabled) {
    SendNoData();
    return;
  }
  // The viewer's format name need not be the one the X owner uses, so a local name is chosen with
  // the help of the last list.
  const std::string local = ChooseLocalFormat(format, m_formats);
  const Atom target = InternFormat(local);
  Log::Debug("clipboard.x11.common.Clipboard.OnGetData", "aSelectionPriority %x, format %s, formatLocal %s",
             unsigned(m_selectionPriority), format.c_str(), local.c_str());
  const Window owner = XGetSelectionOwner(m_pDisplay, m_selectionPriority);
  m_ownershipTime = GetTimestamp();
  // A target no client ever named cannot be offered by the owner either.
  if (target != None && IsForeign(owner))
    ConvertSelection(m_selectionPriority, target, m_atomClipboardProp, m_ownershipTime);
  else
    SendNoData();
}

// Receives the outcome of ConvertSelection. The property tells what was asked: the targets
// property holds atoms and the clipboard property holds data. A refusal has property None, and
// only the target then tells the two requests apart.
void Clipboard::Bridge::ProcessSelectionNotify(const XSelectionEvent& event) {
  Log::Debug(CATEGORY_SELECTION_NOTIFY, "propname %d", int(event.property));
  if (event.property == m_atomTargetsProp) {
    PropertyValue v;
    std::vector<Atom> atoms;
    // Reads at most 1024 * 4 = 4096 bytes. The format must be 32 for the items to be longs, and an
    // INCR value would be a size instead of atoms.
    if (v.Read(m_pDisplay, m_window, m_atomTargetsProp, uint64_t(MAX_TARGETS) * 4) && v.format == 32 &&
        v.type != m_atomIncr) {
      const long* items = reinterpret_cast<const long*>(v.data);
      for (unsigned long i = 0; i < v.items; ++i) atoms.push_back(Atom(items[i]));
    }
    Log::Debug(CATEGORY_SELECTION_NOTIFY, "%zu formats provided", atoms.size());
    SendFormatList(atoms);
  } else if (event.property == m_atomClipboardProp) {
    // The size first, so that nothing above the bound is ever read.
    PropertyValue v;
    if (!v.Read(m_pDisplay, m_window, m_atomClipboardProp, 0)) {
      ProcessClipboardData(nullptr, 0);
      return;
    }
    if (v.type == m_atomIncr) {
      // The owner sends the data in pieces; deleting the property asks for
      // the first.
      m_incr = true;
      // Drops whatever an earlier, unfinished transfer left behind.
      m_incoming.Clear();
      m_incomingOverflow = false;
      XDeleteProperty(m_pDisplay, m_window, m_atomClipboardProp);
      XFlush(m_pDisplay);
      Log::Debug(CATEGORY_GET_PROPERTY_DATA, "Starting INCR data");
      return;
    }
    if (v.bytesAfter > MAX_OWNER_DATA_SIZE) {
      Log::Warning(CATEGORY_SELECTION_NOTIFY, "owner's data of %lu bytes is above the limit, not read", v.bytesAfter);
      // Frees the refused value on the server instead of leaving it until the next conversion.
      XDeleteProperty(m_pDisplay, m_window, m_atomClipboardProp);
      SendNoData();
      return;
    }
    // The size passed is the one found by the first read. For 10 bytes this asks for 3 units, 12
    // bytes, and gets the whole value.
    if (!v.Read(m_pDisplay, m_window, m_atomClipboardProp, uint64_t(v.bytesAfter))) {
      ProcessClipboardData(nullptr, 0);
      return;
    }
    // Only this format needs a narrowed copy; other values are handed on straight from Xlib's
    // memory, which v keeps until the return.
    if (v.format == 32) {
      std::vector<uint8_t> bytes;
      v.AppendTo(bytes);
      ProcessClipboardData(bytes.data(), bytes.size());
    } else {
      ProcessClipboardData(v.data, size_t(v.Bytes()));
    }
  } else if (event.property == None) {
    if (event.target == m_atomTargets) {
      Log::Debug(CATEGORY_SELECTION_NOTIFY, "Selection owner does not support TARGETS");
      SendFormatList(std::vector<Atom>());
    } else {
      Log::Debug(CATEGORY_SELECTION_NOTIFY, "Selection owner cannot provide data\n");
      SendNoData();
    }
  }
}

// Handles one piece per new value of the property: it appends the piece and deletes the property
// to ask for the next. A piece of size zero ends the transfer, and only then is anything sent to
// the viewer.
void Clipboard::Bridge::ProcessIncrData(const XPropertyEvent& event) {
  // The deletions made below are notified as well and must not be read as pieces.
  if (event.state != PropertyNewValue) return;
  // One read takes the whole piece, bounded by what the buffer may still take.
  const uint64_t room = m_incomingOverflow ? 0 : MAX_OWNER_DATA_SIZE - m_incoming.Size();
  PropertyValue v;
  const bool read = v.Read(m_pDisplay, m_window, m_atomClipboardProp, room);
  // Counts the unread part too. After an overflow room is 0 and nothing is read, yet a piece of
  // 500 bytes still gives 0 + 500, so it is not mistaken for the empty piece that ends the
  // transfer.
  const uint64_t size = read ? v.Bytes() + v.bytesAfter : 0;
  Log::Debug(CATEGORY_INCR, "Received INCR data: nSize %zu\n", size_t(size));
  if (size > 0) {
    // Unread bytes mean the piece is larger than the room left. With 100 bytes of room, a piece of
    // 300 leaves 200 behind and sets the overflow.
    if (!m_incomingOverflow && v.bytesAfter == 0) {
      bool kept;
      if (v.format == 32) {
        std::vector<uint8_t> bytes;
        v.AppendTo(bytes);
        kept = m_incoming.Append(bytes.data(), bytes.size());
      } else {
        kept = m_incoming.Append(v.data, v.Bytes());
      }
      m_incomingOverflow = !kept;
    } else {
      m_incomingOverflow = true;
    }
    if (m_incomingOverflow) {
      // Drained to its end, then refused: the owner finishes as usual.
      m_incoming.Release();
    } else {
      Log::Debug(CATEGORY_INCR, "Append INCR data: nSize %d\n", int(m_incoming.Size()));
    }
  } else {
    Log::Debug(CATEGORY_INCR, "End of INCR data: nSize %zu\n", size_t(m_incoming.Size()));
    m_incr = false;
    if (m_incomingOverflow) {
      Log::Warning(CATEGORY_INCR, "owner's data is above the limit of %llu bytes, refused",
                   (unsigned long long)MAX_OWNER_DATA_SIZE);
      SendNoData();
    } else {
      // The packet points into m_incoming, so the buffer is released only after this call.
      ProcessClipboardData(m_incoming.Data(), size_t(m_incoming.Size()));
    }
    m_incoming.Release();
    m_incomingOverflow = false;
  }
  v.Free();
  // Asks the owner for the next piece, or after the empty one tells it that the transfer was
  // taken.
  XDeleteProperty(m_pDisplay, m_window, m_atomClipboardProp);
  XFlush(m_pDisplay);
}

// Turns target atoms into names, adds the standard formats and sends the list. It is sent even
// when there are no atoms, so a viewer's GetFormats gets its answer when the owner does not
// support TARGETS.
void Clipboard::Bridge::SendFormatList(const std::vector<Atom>& atoms) {
  const char* category = "clipboard.x11.common.Clipboard.SendFormatList";
  Log::Debug(category, "nFormats %d", int(atoms.size()));
  Formats formats;
  std::vector<Atom> known;
  // None is not a valid atom, and asking for its name would be an error.
  for (Atom a : atoms)
    if (a != None) known.push_back(a);
  if (!known.empty()) {
    std::vector<char*> names(known.size(), nullptr);
    ErrorTrap trap(m_pDisplay);
    // Fetches the names in one batch instead of a round trip for each. An atom without a name
    // leaves its entry null and is skipped below.
    XGetAtomNames(m_pDisplay, known.data(), int(known.size()), names.data());
    for (char* name : names) {
      if (!name) continue;
      if (*name) {
        Log::Debug(category, "Add format %s", name);
        formats.push_back(name);
      }
      XFree(name);
    }
  }
  AddStdFormats(formats);
  m_formats = formats;
  Peer().SetFormats(m_formats);
}

// Sends the owner's data to the viewer as a single chunk, both first and last. Size 0 stands for a
// failed read or a cancelled request as well as for an empty selection.
void Clipboard::Bridge::ProcessClipboardData(const uint8_t* data, size_t size) {
  const char* category = "clipboard.x11.common.Clipboard.ProcessClipboardData";
  if (m_dataCancelled) {
    Log::Debug(category, "data cancelled");
    // Cleared once used, so one cancellation empties one result only.
    m_dataCancelled = false;
    size = 0;
  }
  Log::Debug(category, "nSize %d", int(size));
  DataPacket packet;
  packet.flags = DataPacket::FIRST | DataPacket::LAST;
  packet.data = size ? data : nullptr;
  packet.length = size;
  // Fits in 32 bits, as the reads before this are bounded by about 64 MiB.
  packet.total = uint32_t(size);
  Peer().SetData(packet);
}

// ---- Owning the selections for the viewer.

void Clipboard::Bridge::OnAcquireOwner() {
  if (!m_config.enabled) return;
  // The viewer is the owner from here on, so the next X client to take a selection must be
  // announced by AcquireOwner.
  m_announced = false;
  m_ownershipTime = GetTimestamp();
  Log::Debug("clipboard.x11.common.Clipboard.OnAcquireOwner", "Time %x", unsigned(m_ownershipTime));
  XSetSelectionOwner(m_pDisplay, m_atomClipboard, m_window, m_ownershipTime);
  XSetSelectionOwner(m_pDisplay, XA_PRIMARY, m_window, m_ownershipTime);
  // Setting an owner reports no failure by itself, so the result is looked up. The error is logged
  // only when neither selection was obtained.
  if (XGetSelectionOwner(m_pDisplay, m_atomClipboard) != m_window &&
      XGetSelectionOwner(m_pDisplay, XA_PRIMARY) != m_window)
    Log::Error("clipboard.x11.common.Clipboard.OnAcquireOwner", "XSetSelectionOwner failed");
}

void Clipboard::Bridge::OnReleaseOwner() {
  m_announced = false;
  Log::Debug("clipboard.x11.common.Clipboard.OnReleaseOwner", "%s", "");
  GiveUpSelections();
}

void Clipboard::Bridge::OnGetConfig() { Peer().SetConfig(m_config); }

// Takes the event by value, so setting the property does not alter the stored reply. With an empty
// event mask the server delivers it to the client that created the requestor's window.
void Clipboard::Bridge::SendReply(XSelectionEvent event, Atom property) {
  event.property = property;
  XSendEvent(m_pDisplay, event.requestor, True, NoEventMask, reinterpret_cast<XEvent*>(&event));
}

void Clipboard::Bridge::Refuse(const XSelectionEvent& event) {
  ErrorTrap trap(m_pDisplay);
  SendReply(event, None);
}

// Stores a reply until the viewer answers. False means the queue was full and the requestor has
// already been refused, so the caller must not ask the viewer: its answer would go to another
// request.
bool Clipboard::Bridge::Queue(const XSelectionEvent& event, Reply::Kind kind, const std::string& target) {
  if (m_replies.size() >= MAX_PENDING_REPLIES) {
    Log::Warning(CATEGORY_SELECTION_REQUEST, "%zu requests wait for the viewer, request for %s refused",
                 m_replies.size(), target.c_str());
    Refuse(event);
    return false;
  }
  m_replies.push_back(Reply{kind, event, target, QELTimeNow() + REPLY_TIMEOUT_NS});
  ArmReplyTimer();
  return true;
}

// Relies on the viewer answering requests of one kind in the order they were sent. Returns end()
// when none waits.
std::deque<Clipboard::Bridge::Reply>::iterator Clipboard::Bridge::Oldest(Reply::Kind kind) {
  for (auto it = m_replies.begin(); it != m_replies.end(); ++it)
    if (it->kind == kind) return it;
  return m_replies.end();
}

// Invalidates the iterator. The timer is set again because the removed reply may have had the
// earliest deadline.
void Clipboard::Bridge::Drop(std::deque<Reply>::iterator it) {
  m_replies.erase(it);
  ArmReplyTimer();
}

// Keeps a single timer for all replies, set to the earliest deadline; with no reply left it stays
// off.
void Clipboard::Bridge::ArmReplyTimer() {
  m_replyTimeout.Remove();
  if (m_replies.empty()) return;
  // The front is not always the earliest, since OnSetData extends a deadline in place. With
  // deadlines 10 and 12, extending the first to 15 makes 12 the next.
  uint64_t earliest = m_replies.front().deadline;
  for (const Reply& r : m_replies)
    if (r.deadline < earliest) earliest = r.deadline;
  m_replyTimer.SetExpiry(earliest);
  m_replyTimeout.AddOnce(m_replyTimer, [this] { OnReplyTimeout(); });
}

// Refuses each reply whose deadline has passed, not only the one that set the timer, and then arms
// it for the rest.
void Clipboard::Bridge::OnReplyTimeout() {
  const uint64_t now = QELTimeNow();
  {
    ErrorTrap trap(m_pDisplay);
    for (auto it = m_replies.begin(); it != m_replies.end();) {
      if (it->deadline > now) {
        ++it;
        continue;
      }
      Log::Warning(CATEGORY_SELECTION_REQUEST, "no answer from the viewer for %s, request refused", it->target.c_str());
      SendReply(it->event, None);
      it = m_replies.erase(it);
    }
  }
  ArmReplyTimer();
}

// Answers another client's request for a selection held by the hidden window. TIMESTAMP is
// answered at once; TARGETS and data need the viewer, so a reply is queued and the viewer asked.
void Clipboard::Bridge::ProcessSelectionRequest(const XSelectionRequestEvent& request) {
  IClipboard& peer = Peer();
  XSelectionEvent reply;
  memset(&reply, 0, sizeof reply);
  reply.type = SelectionNotify;
  reply.display = m_pDisplay;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.property = request.property;
  reply.time = request.time;

  const std::string target = AtomName(request.target);
  if (target.empty()) {
    Refuse(reply);
    return;
  }
  Log::Debug(CATEGORY_SELECTION_REQUEST, "target %s", target.c_str());
  if (request.target == m_atomTargets) {
    // Queued before the viewer is asked, so that the answer finds its reply even if it comes
    // during the call.
    if (Queue(reply, Reply::FORMATS, target)) peer.GetFormats();
  } else if (request.target == m_atomTimestamp) {
    ErrorTrap trap(m_pDisplay);
    Log::Debug(CATEGORY_SELECTION_REQUEST, "Time %x", unsigned(m_ownershipTime));
    // Xlib expects format-32 data as an array of long, whatever the size of long is.
    const long time = long(m_ownershipTime);
    XChangeProperty(m_pDisplay, request.requestor, request.property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&time), 1);
    SendReply(reply, request.property);
  } else {
    // The viewer is asked for a format chosen for the target, while the reply keeps the target's
    // own name for AnswerWithData.
    const Format format = ChooseStdFormat(target);
    Log::Debug(CATEGORY_SELECTION_REQUEST, "GetData %s", format.c_str());
    if (Queue(reply, Reply::DATA, target)) peer.GetData(format);
  }
}

// Keeps the viewer's list whether or not an X client is waiting for it, then answers the oldest
// TARGETS request, if any.
void Clipboard::Bridge::OnSetFormats(const Formats& formats) {
  m_formats = formats;
  AddLocalFormats(m_formats);
  auto it = Oldest(Reply::FORMATS);
  if (it == m_replies.end()) return;
  // The list names TARGETS itself first, followed by the formats that have an atom.
  std::vector<long> atoms{long(m_atomTargets)};
  for (const Format& f : m_formats) {
    Log::Debug("clipboard.x11.common.Clipboard.OnSetFormats", "Format %s", f.c_str());
    const Atom a = InternFormat(f);
    if (a != None) atoms.push_back(long(a));
  }
  {
    ErrorTrap trap(m_pDisplay);
    // The property must be written before the notification is sent, because the requestor reads it
    // on receiving that.
    XChangeProperty(m_pDisplay, it->event.requestor, it->event.property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()), int(atoms.size()));
    SendReply(it->event, it->event.property);
  }
  Drop(it);
}

// Ends a transfer's use of the buffer. A small buffer is kept for the next one; above 1 MiB its
// memory is given back.
void Clipboard::Bridge::ResetOutgoing() {
  m_outgoing.Clear();
  if (m_outgoing.Capacity() > KEPT_BUFFER_CAPACITY) m_outgoing.Release();
  m_outgoingTotal = 0;
}

void Clipboard::Bridge::AnswerWithData(const Reply& reply) {
  // Text for a UTF-8 target carries that target as its type, so toolkits
  // read it as UTF-8; everything else goes as STRING.
  const Atom type = IsUtf8Target(reply.target) ? reply.event.target : XA_STRING;
  // Zero when the server lacks large requests; the ordinary limit then applies. Both count units
  // of four bytes.
  const long extended = XExtendedMaxRequestSize(m_pDisplay);
  const uint64_t units = extended > 0 ? uint64_t(extended) : uint64_t(XMaxRequestSize(m_pDisplay));
  // The 32 bytes leave room for the request's own header. With a limit of 65535 units, up to
  // 262140 - 32 = 262108 bytes go in one request, and more goes by INCR.
  if (m_outgoing.Size() > 4 * units - 32) {
    // Appending to one large property would have the X server copy all of
    // it for every piece, and hold it whole.
    StartIncrSend(reply, type);
    return;
  }
  ErrorTrap trap(m_pDisplay);
  XChangeProperty(m_pDisplay, reply.event.requestor, reply.event.property, type, 8, PropModeReplace, m_outgoing.Data(),
                  int(m_outgoing.Size()));
  SendReply(reply.event, reply.event.property);
}

// Announces the size instead of the data and keeps the bytes in m_pSend; ContinueIncrSend sends
// them as the requestor deletes the property. The buffer is moved out of m_outgoing, so the
// viewer's next transfer can start meanwhile.
void Clipboard::Bridge::StartIncrSend(const Reply& reply, Atom type) {
  if (m_pSend) {
    Log::Warning(CATEGORY_SET_DATA, "a large transfer to another requestor is in progress, request for %s refused",
                 reply.target.c_str());
    Refuse(reply.event);
    return;
  }
  ErrorTrap trap(m_pDisplay);
  XWindowAttributes attributes;
  // The window belongs to another client and may have been destroyed; the trap absorbs that error.
  if (!XGetWindowAttributes(m_pDisplay, reply.event.requestor, &attributes)) return;  // the requestor is gone
  // Selecting events replaces this client's whole mask on the window, so the current one is saved
  // for EndIncrSend.
  m_pSend.reset(new IncrSend{reply.event.requestor, reply.event.property, type, attributes.your_event_mask,
                             std::move(m_outgoing)});
  // The requestor's deletions ask for the pieces.
  XSelectInput(m_pDisplay, m_pSend->requestor, m_pSend->previousMask | PropertyChangeMask);
  const long size = long(m_pSend->data.Size());
  XChangeProperty(m_pDisplay, m_pSend->requestor, m_pSend->property, m_atomIncr, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&size), 1);
  // Sent only after deletions are being watched; otherwise the requestor's first one could be
  // missed and the transfer would stall.
  SendReply(reply.event, reply.event.property);
  ArmSendTimer();
}

// Called once for each deletion by the requestor, and needs m_pSend to be set. Data of 2.5 MiB
// goes as pieces of 1, 1 and 0.5 MiB, and a fourth call writes the empty one.
void Clipboard::Bridge::ContinueIncrSend() {
  const uint64_t n = m_pSend->data.Size() < INCR_PIECE_SIZE ? m_pSend->data.Size() : INCR_PIECE_SIZE;
  {
    ErrorTrap trap(m_pDisplay);
    // The last piece is empty: it tells the requestor the data is complete.
    XChangeProperty(m_pDisplay, m_pSend->requestor, m_pSend->property, m_pSend->type, 8, PropModeReplace,
                    m_pSend->data.Data(), int(n));
  }
  if (n == 0) {
    EndIncrSend();
    return;
  }
  // Consumed only after the request was made, since the request copies the bytes from the front of
  // this buffer.
  m_pSend->data.Consume(n);
  // The requestor gets the full timeout for each piece, so a long transfer is not cut off while it
  // moves.
  ArmSendTimer();
}

// Serves the normal end, the timeout and the destructor alike. The trap is needed because the
// requestor's window may be gone by now.
void Clipboard::Bridge::EndIncrSend() {
  {
    ErrorTrap trap(m_pDisplay);
    XSelectInput(m_pDisplay, m_pSend->requestor, m_pSend->previousMask);
  }
  m_pSend.reset();
  m_sendTimeout.Remove();
}

void Clipboard::Bridge::ArmSendTimer() {
  m_sendTimeout.Remove();
  m_sendTimer.SetDelay(REPLY_TIMEOUT_NS);
  m_sendTimeout.AddOnce(m_sendTimer, [this] {
    Log::Warning(CATEGORY_SET_DATA, "requestor stopped taking the data, transfer abandoned");
    EndIncrSend();
  });
}

// Collects the viewer's chunks in m_outgoing and answers the oldest data request when the last
// arrives. Chunks are collected even if no request waits any more, for instance after a timeout,
// and then thrown away at the end.
void Clipboard::Bridge::OnSetData(const DataPacket& packet) {
  Log::Debug(CATEGORY_SET_DATA, "%zu length provided", packet.length);
  auto it = Oldest(Reply::DATA);
  const bool pending = it != m_replies.end();
  const bool last = packet.flags & DataPacket::LAST;
  if (packet.flags & DataPacket::FIRST) {
    // A new first chunk replaces a transfer that never saw its last one.
    ResetOutgoing();
    m_discarding = false;
    if (packet.total > MAX_DATA_SIZE) {
      // Refused before anything of that size exists; the rest of this
      // transfer is dropped as it comes.
      Log::Warning(CATEGORY_SET_DATA, "declared total of %u bytes is above the limit, refused", packet.total);
      // If the refused chunk is also the last, nothing follows that would have to be dropped.
      m_discarding = !last;
      if (pending) {
        Refuse(it->event);
        Drop(it);
      }
      return;
    }
    m_outgoingTotal = packet.total;
  } else if (m_discarding) {
    if (last) m_discarding = false;
    return;
  }

  if (packet.length > 0) {
    // Bytes beyond the announced total are dropped.
    const uint64_t room = m_outgoingTotal - m_outgoing.Size();
    m_outgoing.Append(packet.data, packet.length < room ? packet.length : room);
    if (!last) {
      if (pending) {
        // Data still coming keeps the request alive.
        it->deadline = QELTimeNow() + REPLY_TIMEOUT_NS;
        ArmReplyTimer();
      }
      return;
    }
    if (pending) {
      // Before Drop, as the answer is built from the reply that Drop erases.
      AnswerWithData(*it);
      Drop(it);
    }
  } else if (pending) {
    if (last && !m_outgoing.Empty()) {
      // An empty last chunk ends a transfer that carried data.
      AnswerWithData(*it);
    } else {
      Log::Debug(CATEGORY_SET_DATA, "Cannot provide format");
      // Reached when the viewer has nothing: the chunk is empty and either it is not the last or
      // nothing was collected before it.
      Refuse(it->event);
    }
    Drop(it);
    ResetOutgoing();
  }
  // Also clears the data when no request was waiting, so it cannot leak into the next answer.
  if (last) ResetOutgoing();
}

// ---- The public face.

Clipboard::Clipboard(::common::x11::XDisplayBase& display, const Config& config)
    : m_pBridge(new Bridge(display, config)) {}

// Placed after Bridge's definition, so that destroying m_pBridge sees the complete type.
Clipboard::~Clipboard() = default;

// The bridge keeps the plain pointer, so the peer must stay alive until DetachSubClipboard or the
// destructor has run.
void Clipboard::AttachSubClipboard(IClipboard* peer) { m_pBridge->AttachSubClipboard(peer); }
void Clipboard::DetachSubClipboard() { m_pBridge->DetachSubClipboard(); }

}  // namespace common
}  // namespace x11
}  // namespace clipboard
