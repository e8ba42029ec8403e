// Oracles and helpers of the capture's X tests: the screen as `xwd -root`
// writes it, a second X client that draws on the root window, and the System
// V segments `ipcs -m` lists. Include gtest before this (it brings Xlib).
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/graphics/graphics.h"
#include "tests/support/xtools.h"

namespace kit {

// The root window's pixels as xwd wrote them (ZPixmap, the server's byte
// order), read from its file format's big-endian header.
struct XwdImage {
  uint32_t width = 0, height = 0, depth = 0, bitsPerPixel = 0, bytesPerLine = 0, byteOrder = 0;
  std::vector<uint8_t> data;

  static XwdImage Root() {
    XwdImage image;
    const std::string file = RunTool("xwd", {"-root", "-silent"});
    auto field = [&](size_t i) -> uint32_t {
      const size_t at = i * 4;
      if (file.size() < at + 4) return 0;
      const auto* b = reinterpret_cast<const uint8_t*>(file.data() + at);
      return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    };
    const uint32_t headerSize = field(0), colours = field(19);
    image.depth = field(3);
    image.width = field(4);
    image.height = field(5);
    image.byteOrder = field(7);
    image.bitsPerPixel = field(11);
    image.bytesPerLine = field(12);
    const uint64_t at = uint64_t(headerSize) + uint64_t(colours) * 12;
    const uint64_t size = uint64_t(image.bytesPerLine) * image.height;
    if (headerSize >= 100 && file.size() >= at + size)
      image.data.assign(file.begin() + long(at), file.begin() + long(at + size));
    return image;
  }
  bool Valid() const { return !data.empty(); }
  // A 32-bit pixel of a little-endian 32-bpp image.
  uint32_t At32(uint32_t x, uint32_t y) const {
    const uint8_t* p = &data[uint64_t(y) * bytesPerLine + uint64_t(x) * 4];
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  // A 16-bit pixel of a little-endian 16-bpp image.
  uint16_t At16(uint32_t x, uint32_t y) const {
    const uint8_t* p = &data[uint64_t(y) * bytesPerLine + uint64_t(x) * 2];
    return uint16_t(p[0] | p[1] << 8);
  }
};

namespace display {
class Canvas;
double Psnr(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);
}  // namespace display

// How near a viewer's canvas (tests/kit/display.h) is to the screen as xwd
// reads it now (R, G and B, in dB); nullopt while their sizes differ.
template <class Canvas = display::Canvas>
std::optional<double> PsnrToScreen(const Canvas& canvas) {
  const XwdImage x = XwdImage::Root();
  if (!x.Valid() || x.width != canvas.Width() || x.height != canvas.Height()) return std::nullopt;
  std::vector<uint32_t> screen, seen;
  for (uint32_t y = 0; y < x.height; ++y)
    for (uint32_t px = 0; px < x.width; ++px) {
      screen.push_back(x.At32(px, y) & 0xFFFFFF);
      seen.push_back(canvas.At(px, y) & 0xFFFFFF);
    }
  return display::Psnr(screen, seen);
}

// 5-6-5 to 8-8-8 by repeating the high bits, the usual expansion.
inline uint32_t Expand565(uint16_t p) {
  const uint32_t r = (p >> 11) & 0x1F, g = (p >> 5) & 0x3F, b = p & 0x1F;
  return ((r << 3 | r >> 2) << 16) | ((g << 2 | g >> 4) << 8) | (b << 3 | b >> 2);
}

// Another X client drawing on the root window, as an application would.
class Drawer {
 public:
  Drawer() : m_pDisplay(XOpenDisplay(nullptr)) {
    if (!m_pDisplay) return;
    m_root = DefaultRootWindow(m_pDisplay);
    m_gc = XCreateGC(m_pDisplay, m_root, 0, nullptr);
    XSetSubwindowMode(m_pDisplay, m_gc, IncludeInferiors);
  }
  ~Drawer() {
    if (!m_pDisplay) return;
    XFreeGC(m_pDisplay, m_gc);
    XCloseDisplay(m_pDisplay);
  }
  bool Ready() const { return m_pDisplay != nullptr; }
  ::Display* Get() const { return m_pDisplay; }

  void Fill(const common::graphics::Rectangle& r, unsigned long pixel, Window into = 0) {
    XSetForeground(m_pDisplay, m_gc, pixel);
    XFillRectangle(m_pDisplay, into ? into : m_root, m_gc, r.x, r.y, r.width, r.height);
  }
  // Returns once the server has handled everything and sent its events.
  void Sync() { XSync(m_pDisplay, False); }

 private:
  Drawer(const Drawer&) = delete;
  Drawer& operator=(const Drawer&) = delete;
  ::Display* m_pDisplay;
  Window m_root = 0;
  GC m_gc = nullptr;
};

struct Segment {
  long shmid = -1;
  std::string perms;
  long cpid = -1;
  std::string status;
};

// Every shared-memory segment `ipcs -m` lists, with its creator's pid from
// `ipcs -m -p`.
inline std::vector<Segment> Segments() {
  std::vector<Segment> segments;
  std::istringstream list(RunTool("ipcs", {"-m"}));
  for (std::string line; std::getline(list, line);) {
    std::istringstream f(line);
    std::string key, id, owner, perms, bytes, nattch, status;
    if (!(f >> key >> id >> owner >> perms >> bytes >> nattch) || key.compare(0, 2, "0x") != 0) continue;
    f >> status;
    Segment s;
    s.shmid = std::stol(id);
    s.perms = perms;
    s.status = status;
    segments.push_back(s);
  }
  std::istringstream pids(RunTool("ipcs", {"-m", "-p"}));
  for (std::string line; std::getline(pids, line);) {
    std::istringstream f(line);
    std::string id, owner, cpid;
    if (!(f >> id >> owner >> cpid) || id.empty() || id[0] < '0' || id[0] > '9') continue;
    for (Segment& s : segments)
      if (s.shmid == std::stol(id)) s.cpid = std::stol(cpid);
  }
  return segments;
}

}  // namespace kit
