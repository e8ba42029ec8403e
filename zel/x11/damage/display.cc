/*
 * Captures an X window into shared memory and sends its changed areas to the stage below. Damage
 * events go through Update into m_renderBox, the area still to show, and m_rereadBox, the area
 * whose pixels are out of date; PendingRender reads the window and sends the first as one
 * rectangle. OnAction puts a refused area back and waits until the surface is ready. A screen
 * change rebuilds everything through Terminate and Init, a size request from below goes to RandR
 * after a delay, and pointer shapes are defined below once per id.
 */
#include "zel/x11/damage/display.h"

#include <pixman.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/x11/xdisplaybase.h"
#include "framework/exception/exception.h"
#include "framework/logging/processlogfile.h"
#include "framework/memory/memory.h"
#include "runtime/qel.h"
#include "zel/x11/damage/resizer.h"
#include "zel/x11/damage/xerrors.h"
#include "zel/zel/geometry.h"

namespace zel {
namespace x11 {
namespace damage {

using common::graphics::Box;
using common::graphics::Extent;
using common::graphics::Rectangle;
using logging::ProcessLogFile;

namespace {

const char* const CATEGORY_RESIZE = "zel.x11.damage.Display.Resize";
const char* const CATEGORY_UPDATE_IMAGE = "x11.damage.Display.UpdateImage";
const char* const CATEGORY_PENDING_RENDER = "x11.damage.Display.PendingRender";
const char* const CATEGORY_ON_ACTION = "x11.damage.Display.OnAction";

// The operations' own empty trace lines.
void Trace(const char* operation) { ProcessLogFile::DebugVerbose(operation, "%s", ""); }

struct FreeX {
  void operator()(void* p) const { XFree(p); }
};

}  // namespace

// A view without ownership: the pixels belong to the shared segment or the conversion buffer, and
// rows are taken to be exactly the width apart. Terminate clears it before that memory goes.
void Display::DamageFrameBuffer::View(Pixel* pixels, Extent extent) {
  SetExtent(extent, extent.width);
  m_buffer = PixelBuffer(pixels, uint64_t(extent.width) * extent.height);
}

// Everything the capture holds in the X server and in shared memory.
struct Display::XState {
  ::Display* dpy = nullptr;
  // The server assigns extension event numbers at run time, so OnEvent compares each event type
  // with these bases plus the extension's own offset.
  int damageBase = 0, randrBase = 0, fixesBase = 0;
  int depth = 0;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool shmAttached = false;
  // 16-bit screens only: the 32-bit pixels the framebuffer views.
  void* conversion = nullptr;
  ::Damage damage = 0;
  // 0 is a valid segment id, so the zeroed structure could not say that there is none.
  XState() { shm.shmid = -1; }
};

class Display::EventHandler final : public common::x11::XDisplayBase::IEventHandler {
 public:
  explicit EventHandler(Display& owner) : m_owner(owner) {}
  bool OnEvent(XEvent& event) override { return m_owner.OnEvent(event); }

 private:
  Display& m_owner;
};

// Init runs before anything is attached, so its first read only fills the framebuffer. Recording
// the size as announced keeps the first update from sending a SurfaceResize for a size that never
// changed.
Display::Display(IDisplay* downstream, common::x11::XDisplayBase& x, WindowId window)
    : m_x(x),
      m_window(window),
      m_settings(Settings::FromEnvironment()),
      m_pX(new XState),
      m_pEventHandler(new EventHandler(*this)) {
  m_pX->dpy = x.GetDisplay();
  m_history.SetLimits(size_t(m_settings.historySize), m_settings.historyAgeNs);
  Init();
  m_announced = m_size;
  if (downstream) AttachToSubDisplay(*downstream);
}

Display::Display(common::x11::XDisplayBase& x, WindowId window) : Display(nullptr, x, window) {}

// Timers and waits go first because their callbacks use the members, then the stage below is let
// go, and only then is the framebuffer it was rendering from released.
Display::~Display() {
  FlushTimerStop();
  SubSurfaceReadyStop();
  m_screenChange.Remove();
  m_resize.Remove();
  m_failure.Remove();
  DetachFromSubDisplay();
  Terminate();
}

void Display::AttachToSubDisplay(IDisplay& downstream) {
  DetachFromSubDisplay();
  m_pDownstream = &downstream;
  downstream.AsAction().Attach(*this);
  downstream.AsDisplaySurface().AsSizeManager().Attach(*this);
  m_attached = true;
}

void Display::DetachFromSubDisplay() {
  if (!m_attached) return;
  // The wait object belongs to the surface, which may go next.
  SubSurfaceReadyStop();
  m_pDownstream->AsDisplaySurface().AsSizeManager().Detach();
  m_pDownstream->AsAction().Detach();
  m_attached = false;
}

// Expects the empty state that Terminate leaves and builds in order: geometry, extensions, shared
// image, damage object, first read. A failure on the way runs Terminate, which copes with a
// half-built state, and the exception goes on to the caller.
void Display::Init() {
  QEL_ASSERT_MSG(m_frameBuffer.AsBuffer().Data() == nullptr, "m_pBuffer == nullptr");
  QEL_ASSERT_MSG(m_pX->image == nullptr, "m_pImage == __null");
  QEL_ASSERT_MSG(m_pX->damage == 0, "m_damage == 0L");
  ::Display* const dpy = m_pX->dpy;
  try {
    Window root;
    int x, y;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    bool known;
    {
      // The window may be gone (destroyed by its owner).
      ErrorTrap trap(dpy, false);
      known = XGetGeometry(dpy, m_window, &root, &x, &y, &width, &height, &border, &depth) && !trap.Failed();
    }
    if (!known) throw exception::MessageException("Failed to read the window's geometry");
    m_size = Extent(width, height);
    m_pX->depth = int(depth);
    ProcessLogFile::Info(LOG_CATEGORY, "window 0x%lx %ux%ux%u", m_window, width, height, depth);

    int errorBase = 0;
    if (!XDamageQueryExtension(dpy, &m_pX->damageBase, &errorBase))
      throw exception::MessageException("X display does not support the DAMAGE extension.");
    if (!XRRQueryExtension(dpy, &m_pX->randrBase, &errorBase))
      throw exception::MessageException("X display does not support the RANDR extension.");
    if (!XFixesQueryExtension(dpy, &m_pX->fixesBase, &errorBase))
      throw exception::MessageException("X display does not support the FIXES extension.");
    int major = 0, minor = 0;
    XDamageQueryVersion(dpy, &major, &minor);
    ProcessLogFile::Info(LOG_CATEGORY, "Using DAMAGE version %d.%d", major, minor);
    Bool pixmaps = False;
    if (!XShmQueryVersion(dpy, &major, &minor, &pixmaps))
      throw exception::MessageException("X display does not support the ahred memory extension.");
    ProcessLogFile::Info(LOG_CATEGORY, "Using SHM version %d.%d", major, minor);

    const uint64_t frameBytes = uint64_t(width) * height * sizeof(Pixel);
    // Only a 16-bit screen needs this second buffer; at other depths the framebuffer views the
    // shared segment itself.
    if (depth == 16) m_pX->conversion = memory::Alloc(size_t(frameBytes));

    const int screen = DefaultScreen(dpy);
    m_pX->image = XShmCreateImage(dpy, DefaultVisual(dpy, screen), depth == 16 ? 16 : 32, ZPixmap, nullptr, &m_pX->shm,
                                  width, height);
    // The framebuffer's rows are its width apart (a 16-bit image is converted).
    if (!m_pX->image || (depth != 16 && uint64_t(uint32_t(m_pX->image->bytes_per_line)) != uint64_t(width) * 4))
      throw exception::MessageException("Failed to create shared image");
    // Only this user may see or change the screen's pixels.
    const uint64_t shmBytes = uint64_t(uint32_t(m_pX->image->bytes_per_line)) * height;
    m_pX->shm.shmid = shmget(IPC_PRIVATE, size_t(shmBytes), IPC_CREAT | 0600);
    if (m_pX->shm.shmid < 0)
      throw exception::MessageException("Failed to create shared memory segment; " + std::to_string(errno));
    void* address = shmat(m_pX->shm.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1))
      throw exception::MessageException("Failed to create shared memory segment; " + std::to_string(errno));
    m_pX->shm.shmaddr = m_pX->image->data = static_cast<char*>(address);
    m_pX->shm.readOnly = False;
    {
      ErrorTrap trap(dpy);
      // The request has no reply, so a refusal, for example by a server on another machine,
      // arrives only as a later X error and has to be collected by the trap.
      XShmAttach(dpy, &m_pX->shm);
      m_pX->shmAttached = !trap.SyncFailed(dpy);
    }
    if (!m_pX->shmAttached) throw exception::MessageException("X server failed to attach shared memory segment,");
    // Both sides are attached: the segment goes with the last detach, also
    // when this process is killed.
    shmctl(m_pX->shm.shmid, IPC_RMID, nullptr);

    Pixel* pixels = static_cast<Pixel*>(m_pX->conversion ? m_pX->conversion : address);
    m_frameBuffer.View(pixels, m_size);
    // Starts white until the first read. The size fits both cases: the conversion buffer was
    // allocated with it, and at other depths the check of bytes_per_line made the segment exactly
    // as large.
    memset(pixels, 0xFF, size_t(frameBytes));

    ProcessLogFile::Debug(LOG_CATEGORY, "damage level %d", m_settings.damageLevel);
    // Created before the first read, so a change made in between is reported afterwards and not
    // lost.
    m_pX->damage = XDamageCreate(dpy, m_window, m_settings.damageLevel);
    XRRSelectInput(dpy, m_window, RRScreenChangeNotifyMask);
    XFixesSelectCursorInput(dpy, m_window, XFixesDisplayCursorNotifyMask);
    m_x.AddEventHandler(m_pEventHandler.get());
    // The resizer grabs the server; this connection's requests pass grabs.
    XTestGrabControl(dpy, True);
    XFlush(dpy);
    // A 16-bit screen is converted only where it was read again.
    m_rereadBox = Rectangle(0, 0, width, height);
    // The result can be ignored: after a failed read m_rereadBox still covers the whole window,
    // and PendingRender reads again before it sends anything.
    UpdateImage();
  } catch (...) {
    Terminate();
    throw;
  }
}

// Releases whatever exists and resets each field, so it can run after a partial Init and again in
// the destructor.
void Display::Terminate() {
  ::Display* const dpy = m_pX->dpy;
  // A window destroyed by its owner takes its damage object with it.
  ErrorTrap trap(dpy);
  m_x.RemoveEventHandler(m_pEventHandler.get());
  if (m_pX->damage) {
    XDamageDestroy(dpy, m_pX->damage);
    m_pX->damage = 0;
  }
  m_frameBuffer.Clear();
  if (m_pX->shmAttached) XShmDetach(dpy, &m_pX->shm);
  m_pX->shmAttached = false;
  if (m_pX->shm.shmaddr) shmdt(m_pX->shm.shmaddr);
  if (m_pX->shm.shmid >= 0) shmctl(m_pX->shm.shmid, IPC_RMID, nullptr);
  m_pX->shm = XShmSegmentInfo{};
  m_pX->shm.shmid = -1;
  if (m_pX->image) {
    // The data was the segment's; destroying a shared image frees only it.
    m_pX->image->data = nullptr;
    XDestroyImage(m_pX->image);
    m_pX->image = nullptr;
  }
  if (m_pX->conversion) memory::Free(m_pX->conversion);
  m_pX->conversion = nullptr;
}

// The whole window is read each time; m_rereadBox decides whether a read is needed and, on 16-bit
// screens, what is converted. It is emptied only on success, so after false the caller can try
// again with nothing forgotten.
bool Display::UpdateImage() {
  ProcessLogFile::DebugVerbose(CATEGORY_UPDATE_IMAGE, "+%d+%d %ux%u", m_rereadBox.x, m_rereadBox.y, m_rereadBox.width,
                               m_rereadBox.height);
  if (!m_pX->image) return false;
  bool read;
  {
    // A round trip: its error, if any, is in before the call returns.
    ErrorTrap trap(m_pX->dpy, false);
    read = XShmGetImage(m_pX->dpy, m_window, m_pX->image, 0, 0, AllPlanes) && !trap.Failed();
  }
  if (!read) return false;
  if (m_pX->conversion) UpdateImageConvert();
  m_rereadBox = Rectangle();
  return true;
}

// Wraps both buffers in pixman images without copying and converts only the area, at the same
// position in both. The source rows use bytes_per_line, since they may be padded; the destination
// rows are the width times 4 bytes.
void Display::UpdateImageConvert() {
  const Box area = m_rereadBox.AsBox().Intersect(Box(0, 0, int32_t(m_size.width), int32_t(m_size.height)));
  if (area.x2 <= area.x1 || area.y2 <= area.y1) return;
  pixman_image_t* source =
      pixman_image_create_bits(PIXMAN_r5g6b5, int(m_size.width), int(m_size.height),
                               reinterpret_cast<uint32_t*>(m_pX->image->data), m_pX->image->bytes_per_line);
  pixman_image_t* destination =
      pixman_image_create_bits(PIXMAN_x8r8g8b8, int(m_size.width), int(m_size.height),
                               static_cast<uint32_t*>(m_pX->conversion), int(m_size.width * sizeof(Pixel)));
  if (source && destination)
    pixman_image_composite(PIXMAN_OP_SRC, source, nullptr, destination, int16_t(area.x1), int16_t(area.y1), 0, 0,
                           int16_t(area.x1), int16_t(area.y1), uint16_t(area.x2 - area.x1),
                           uint16_t(area.y2 - area.y1));
  if (source) pixman_image_unref(source);
  if (destination) pixman_image_unref(destination);
}

bool Display::OnEvent(XEvent& event) {
  if (m_failed) return true;
  if (event.type == m_pX->damageBase + XDamageNotify) {
    // Every capture on the connection sees every capture's damage.
    if (reinterpret_cast<XDamageNotifyEvent&>(event).damage == m_pX->damage) OnDamageEvent(event);
  } else if (event.type == m_pX->randrBase + RRScreenChangeNotify) {
    OnScreenChangeEvent(event);
  } else if (event.type == m_pX->fixesBase + XFixesCursorNotify) {
    OnCursorChange(event);
  }
  return true;
}

// Decides for each damaged area whether to send it now or wait for more. It waits when the next
// event already queued is damage of this capture touching this area, or when none follows but the
// history predicts more. A separate area is sent at once, so that the union does not grow over the
// untouched pixels between.
void Display::OnDamageEvent(XEvent& event) {
  const XDamageNotifyEvent& e = reinterpret_cast<XDamageNotifyEvent&>(event);
  const Rectangle area(e.area.x, e.area.y, e.area.width, e.area.height);
  const Rectangle geometry(e.geometry.x, e.geometry.y, e.geometry.width, e.geometry.height);
  // The screen is being resized: the change's own update follows.
  if (geometry.width != m_size.width || geometry.height != m_size.height) return;

  ::Display* const dpy = m_pX->dpy;
  // Counts only events Xlib has already read. XPeekEvent would block on an empty queue, hence the
  // check before it.
  const int queued = XEventsQueued(dpy, QueuedAlready);
  bool nextIsDamage = false, touching = false;
  if (queued > 0) {
    XEvent next;
    XPeekEvent(dpy, &next);
    const XDamageNotifyEvent& n = reinterpret_cast<XDamageNotifyEvent&>(next);
    if (next.type == m_pX->damageBase + XDamageNotify && n.damage == m_pX->damage) {
      nextIsDamage = true;
      touching = Touching(area, Rectangle(n.area.x, n.area.y, n.area.width, n.area.height));
    }
  }
  // Except at level 0, which reports raw rectangles, the server reports an area again only after
  // the recorded damage is emptied. That happens before the window is read, so a change during the
  // read raises a new event.
  if (m_settings.damageLevel != 0) XDamageSubtract(dpy, m_pX->damage, None, None);

  m_history.Add(area, QELTimeNow());
  const bool predicted = !nextIsDamage && m_history.Predicted();
  ProcessLogFile::Debug(LOG_CATEGORY, "area +%d+%d %ux%u geom +%d+%d %ux%u %d%c%c %c%c", area.x, area.y, area.width,
                        area.height, geometry.x, geometry.y, geometry.width, geometry.height, queued,
                        nextIsDamage ? 'd' : ' ', touching ? 'C' : ' ', predicted ? 'P' : ' ', e.more ? '+' : ' ');
  // The timer is the way out when the predicted damage does not come. It is not needed while the
  // surface is awaited, as OnSubSurfaceReady renders then, nor when this area is sent now or with
  // the queued event.
  if (predicted && !m_ready.Present())
    FlushTimerStart();
  else
    FlushTimerStop();
  Update(area, (nextIsDamage && touching) || predicted);
}

// A running timer is left as it is, so a row of predicted events cannot keep pushing the render
// back.
void Display::FlushTimerStart() {
  if (m_flush.Present()) return;
  Trace("x11.damage.Display.FlushTimerStart");
  m_flushTimer.SetDelay(DELAY_NS);
  m_flush.AddOnce(m_flushTimer, [this] { OnFlushTimer(); });
}

void Display::FlushTimerStop() {
  if (!m_flush.Present()) return;
  Trace("x11.damage.Display.FlushTimerStop");
  m_flush.Remove();
}

void Display::OnFlushTimer() {
  Trace("x11.damage.Display.OnFlushTimer");
  FlushTimerStop();
  if (!m_ready.Present()) PendingRender();
}

void Display::Update(const Rectangle& rect, bool defer) {
  // The area can be dropped, since HandleResizeEvent ends with an update of the whole screen.
  if (m_screenChange.Present()) return;
  m_renderBox = Union(m_renderBox, rect);
  m_rereadBox = Union(m_rereadBox, rect);
  if (defer) return;
  if (!m_ready.Present())
    PendingRender();
  else if (!m_settings.deferUpdateImage)
    // The later render then shows the screen as it was when damaged.
    UpdateImage();
  Resize();
}

// Sends m_renderBox as a single rectangle, after bringing the framebuffer up to date if any of it
// is stale. Without a stage below, the area stays and goes on growing until one is attached.
void Display::PendingRender() {
  if (IsEmpty(m_renderBox) || !m_attached || m_failed) return;
  if (!IsEmpty(m_rereadBox) && !UpdateImage()) {
    // Stale pixels must not be acknowledged as delivered: try again later.
    ProcessLogFile::Debug(LOG_CATEGORY, "reading the window failed, render of +%d+%d %ux%u retried", m_renderBox.x,
                          m_renderBox.y, m_renderBox.width, m_renderBox.height);
    FlushTimerStart();
    return;
  }
  ProcessLogFile::DebugVerbose(CATEGORY_PENDING_RENDER, "+%d+%d %ux%u", m_renderBox.x, m_renderBox.y, m_renderBox.width,
                               m_renderBox.height);
  const BltRef primitive(m_renderBox, common::graphics::ORIGIN, BufferImage(m_frameBuffer), ZEL::DEFAULT_FLAG);
  // The entry is in place before the call: the answer may come from inside.
  const IAction::Id id = m_nextId++;
  m_actions[id] = m_renderBox;
  // Emptied before Render, because a refusal from inside that call puts its area back into
  // m_renderBox and would otherwise be wiped.
  m_renderBox = Rectangle();
  m_pDownstream->AsDisplaySurface().AsSurface().Render(id, primitive);
}

void Display::OnAction(IAction::Id id, uint32_t value) {
  const auto it = m_actions.find(id);
  if (it == m_actions.end()) return;
  const Rectangle rect = it->second;
  m_actions.erase(it);
  if (value != NOACTION) return;
  ProcessLogFile::DebugVerbose(CATEGORY_ON_ACTION, "[%lu] NOACTION rect +%d+%d %ux%u", (unsigned long)id, rect.x,
                               rect.y, rect.width, rect.height);
  // m_rereadBox is left alone: the framebuffer already holds these pixels, so only newer damage
  // makes PendingRender read again.
  m_renderBox = Union(m_renderBox, rect);
  SubSurfaceReadyStart();
}

void Display::SubSurfaceReadyStart() {
  if (m_ready.Present() || !m_attached) return;
  Trace("x11.damage.Display.SubSurfaceReadyStart");
  m_ready.AddOnce(m_pDownstream->AsDisplaySurface().AsSurface(), [this] { OnSubSurfaceReady(); });
}

void Display::SubSurfaceReadyStop() {
  if (!m_ready.Present()) return;
  Trace("x11.damage.Display.SubSurfaceReadyStop");
  m_ready.Remove();
}

void Display::OnSubSurfaceReady() {
  Trace("x11.damage.Display.OnSubSurfaceReady");
  SubSurfaceReadyStop();
  PendingRender();
}

void Display::Resize() {
  if (m_size == m_announced) return;
  ProcessLogFile::Debug(CATEGORY_RESIZE, "SurfaceResize %d %d", int(m_size.width), int(m_size.height));
  // Recorded before the call below, so an update made from inside it does not announce the same
  // size twice.
  m_announced = m_size;
  // After a change from 1920x1080 to 1280x720 an old area could reach past the new framebuffer, so
  // both are cut to it.
  m_renderBox = ClipTo(m_renderBox, m_size);
  m_rereadBox = ClipTo(m_rereadBox, m_size);
  if (m_attached) m_pDownstream->AsDisplaySurface().AsSizeManager().SurfaceResize(m_size);
}

void Display::FullscreenUpdate() { Update(Rectangle(0, 0, m_size.width, m_size.height), false); }

void Display::OnScreenChangeEvent(XEvent& event) {
  XRRUpdateConfiguration(&event);
  const XRRScreenChangeNotifyEvent& e = reinterpret_cast<XRRScreenChangeNotifyEvent&>(event);
  m_screenChangeSize = Extent(uint32_t(e.width), uint32_t(e.height));
  // A burst is handled once, after its last event; damage waits meanwhile.
  m_screenChange.Remove();
  m_screenChangeTimer.SetDelay(DELAY_NS);
  m_screenChange.AddOnce(m_screenChangeTimer, [this] { HandleResizeEvent(); });
}

void Display::HandleResizeEvent() {
  // Must go before FullscreenUpdate, as Update ignores areas while this registration is present.
  m_screenChange.Remove();
  if (m_screenChangeSize != m_size) {
    ProcessLogFile::Debug(LOG_CATEGORY, "HandleResizeEvent %d %d, last %d %d", int(m_screenChangeSize.width),
                          int(m_screenChangeSize.height), int(m_announced.width), int(m_announced.height));
    m_size = m_screenChangeSize;
    Terminate();
    try {
      Init();
    } catch (const exception::MessageException& e) {
      ProcessLogFile::Error(LOG_CATEGORY, "capture stopped after a screen change: %s", e.GetMessage().c_str());
      Fail();
      return;
    } catch (const exception::Exception&) {
      ProcessLogFile::Error(LOG_CATEGORY, "capture stopped after a screen change: out of memory");
      Fail();
      return;
    }
    Resize();
  }
  FullscreenUpdate();
}

// Ends the capture: m_failed makes OnEvent, PendingRender and HandleResizeDownstreamEvent return
// early, and the pending waits are removed so that no callback finds the torn-down state.
void Display::Fail() {
  m_failed = true;
  FlushTimerStop();
  SubSurfaceReadyStop();
  m_resize.Remove();
  m_screenChange.Remove();
  // From a pass of its own: the owner may destroy the capture in the handler.
  m_failure.AddOnce(waitable::READY, [this] {
    // A copy, since the handler may destroy this object and with it m_onFailure while it is still
    // running.
    const std::function<void()> handler = m_onFailure;
    if (handler) handler();
  });
}

// Each request restarts the delay, so of several in quick succession only the last is acted on.
void Display::OnResizeEvent(Extent size) {
  m_resize.Remove();
  m_requested = size;
  m_resizeTimer.SetDelay(DELAY_NS);
  m_resize.AddOnce(m_resizeTimer, [this] { HandleResizeDownstreamEvent(); });
}

// Tries an exact resize first and falls back to a size from RandR's list. Neither changes m_size
// here: the server's screen change event does that through HandleResizeEvent. When the size
// already matches, or the list offers nothing different, the whole screen is sent instead.
void Display::HandleResizeDownstreamEvent() {
  m_resize.Remove();
  const Extent requested = m_requested;
  ProcessLogFile::Debug(LOG_CATEGORY, "HandleResizeDownstreamEvent %d %d, current %d %d", int(requested.width),
                        int(requested.height), int(m_size.width), int(m_size.height));
  if (m_failed) return;
  if (requested == m_size) {
    FullscreenUpdate();
    return;
  }
  ::Display* const dpy = m_pX->dpy;
  const Window root = RootWindow(dpy, DefaultScreen(dpy));
  // These values stand when XRRGetScreenSizeRange fails and leaves them untouched.
  int minW = 1, minH = 1, maxW = int(MAX_REQUEST_SIDE), maxH = int(MAX_REQUEST_SIDE);
  XRRGetScreenSizeRange(dpy, root, &minW, &minH, &maxW, &maxH);
  if (!SizeRequestValid(requested, Extent(uint32_t(minW), uint32_t(minH)), Extent(uint32_t(maxW), uint32_t(maxH)))) {
    ProcessLogFile::Info(LOG_CATEGORY, "size request %ux%u ignored: the screen takes %dx%d to %dx%d", requested.width,
                         requested.height, minW, minH, maxW, maxH);
    return;
  }
  if (DisplayResizer(dpy).Resize(requested)) {
    ProcessLogFile::Debug(LOG_CATEGORY, "Resized Framebuffer to %d %d", int(requested.width), int(requested.height));
    return;
  }

  int count = 0;
  const XRRScreenSize* list = XRRSizes(dpy, DefaultScreen(dpy), &count);
  if (!list || count < 1) {
    ProcessLogFile::Debug(LOG_CATEGORY, "no screen sizes to choose from");
    FullscreenUpdate();
    return;
  }
  std::vector<Extent> sizes;
  for (int i = 0; i < count; ++i) sizes.emplace_back(uint32_t(list[i].width), uint32_t(list[i].height));
  // The sizes were copied in list order, so the index found here is also the one
  // XRRSetScreenConfig expects. The list is not empty at this point.
  const size_t best = ChooseScreenSize(sizes, requested);
  if (sizes[best] == m_size) {
    FullscreenUpdate();
    return;
  }
  ErrorTrap trap(dpy);
  if (XRRScreenConfiguration* config = XRRGetScreenInfo(dpy, root)) {
    XRRSetScreenConfig(dpy, config, root, int(best), RR_Rotate_0, CurrentTime);
    XRRFreeScreenConfigInfo(config);
  }
}

// A cursor with a known name gets its id from the name, whatever its serial, so it is defined
// below only once. Unnamed or unknown ones are told apart by serial.
CursorId Display::GetCursorId(unsigned long serial, unsigned long name) {
  if (name != None) {
    if (char* text = XGetAtomName(m_pX->dpy, name)) {
      const CursorId id = WellKnownCursorId(text);
      XFree(text);
      if (id != 0) {
        QEL_ASSERT_MSG(id <= cursor::CURSOR_WK_MAX, "cursorId <= zel::cursor::CURSOR_WK_MAX");
        return id;
      }
    }
  }
  return SerialCursorId(serial);
}

// Sends the shape the first time an id appears and only selects it afterwards. A return before the
// insert leaves the id undefined, so the next event with it tries again.
void Display::OnCursorChange(XEvent& event) {
  const XFixesCursorNotifyEvent& e = reinterpret_cast<XFixesCursorNotifyEvent&>(event);
  const CursorId id = GetCursorId(e.cursor_serial, e.cursor_name);
  const size_t count = m_defined.count(id);
  ProcessLogFile::Debug(LOG_CATEGORY, "OnCursorChange serial %d, name %d, id %d, count %zu", int(e.cursor_serial),
                        int(e.cursor_name), int(id), count);
  if (!m_attached) return;
  if (count == 0) {
    std::unique_ptr<XFixesCursorImage, FreeX> image;
    {
      // Refused when the shape's creator has gone (Xvfb answers BadAccess).
      ErrorTrap trap(m_pX->dpy, false);
      image.reset(XFixesGetCursorImage(m_pX->dpy));
    }
    if (!image) {
      ProcessLogFile::Debug(LOG_CATEGORY, "OnCursorChange fail to get cursor image");
      return;
    }
    // The call returns the pointer's shape as it is now, which may already be newer than the
    // event. Storing it would tie the wrong pixels to this id for good; the newer shape has its
    // own event.
    if (image->cursor_serial != e.cursor_serial) {
      ProcessLogFile::Debug(LOG_CATEGORY, "OnCursorChange current cursor %u, not for event %u",
                            unsigned(image->cursor_serial), unsigned(e.cursor_serial));
      return;
    }
    // An invisible pointer: the previous shape stays selected.
    if (image->width == 1 && image->height == 1) return;
    if (image->width == 0 || image->height == 0 || image->width > MAX_CURSOR_SIDE || image->height > MAX_CURSOR_SIDE) {
      ProcessLogFile::Debug(LOG_CATEGORY, "OnCursorChange shape %ux%u not forwarded", unsigned(image->width),
                            unsigned(image->height));
      return;
    }
    cursor::Bitmap bitmap(Extent(image->width, image->height));
    Pixel* out = bitmap.AsBuffer().Data();
    const uint64_t n = uint64_t(image->width) * image->height;
    // XFixes gives each ARGB pixel in an unsigned long.
    for (uint64_t i = 0; i < n; ++i) out[i] = Pixel(image->pixels[i]);
    cursor::Animation animation;
    animation.m_frames.emplace_back(std::move(bitmap), 0);
    animation.m_hotspot = common::graphics::Point(image->xhot, image->yhot);
    ProcessLogFile::Debug(LOG_CATEGORY, "OnCursorChange define id %d", int(id));
    m_defined.insert(id);
    m_pDownstream->AsDisplaySurface().CursorDefine(id, animation);
  }
  ProcessLogFile::Debug(LOG_CATEGORY, "OnCursorChange set id %d", int(id));
  m_pDownstream->AsDisplaySurface().CursorSet(id);
}

}  // namespace damage
}  // namespace x11
}  // namespace zel
