/*
 * Works out the box around a list of monitors, decides whether a layout may be applied and writes
 * a monitor's log line. RangeEdges does the arithmetic for both GetRange, which narrows the edges
 * to a rectangle, and CheckLayout, which compares the unnarrowed sides with the limits.
 * CheckLayout goes from the count over the single monitors to the whole box and returns at the
 * first failure, so its text names one cause.
 */
#include "multimon/monitor.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "framework/logging/processlogfile.h"

namespace multimon {

namespace {

bool HasArea(int64_t left, int64_t top, int64_t right, int64_t bottom) { return right > left && bottom > top; }

// The bounding box as 64-bit edges (right and bottom exclusive).
void RangeEdges(const MonitorList& list, int64_t& left, int64_t& top, int64_t& right, int64_t& bottom) {
  left = top = right = bottom = 0;
  bool first = true;
  for (const Monitor& m : list) {
    // Widened before adding: x 2147483647 with width 10 gives 2147483657, which would overflow an
    // int32.
    const int64_t l = m.rect.x, t = m.rect.y, r = l + int64_t(m.rect.width), b = t + int64_t(m.rect.height);
    if (first) {
      left = l, top = t, right = r, bottom = b;
      first = false;
    } else if (!HasArea(l, t, r, b)) {
      continue;
    } else if (!HasArea(left, top, right, bottom)) {
      // The range so far has no area, so it is dropped: 0x0 at -500,0 followed by 1920x1080 at 0,0
      // gives a box starting at 0, not at -500.
      left = l, top = t, right = r, bottom = b;
    } else {
      if (l < left) left = l;
      if (t < top) top = t;
      if (r > right) right = r;
      if (b > bottom) bottom = b;
    }
  }
}

uint32_t Saturate32(int64_t v) { return v > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(v); }

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  // Cuts a longer text to 255 characters plus the terminating zero.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

}  // namespace

common::graphics::Rectangle MonitorList::GetRange() const {
  int64_t left, top, right, bottom;
  RangeEdges(*this, left, top, right, bottom);
  // left and top are int32 values of some monitor.
  return common::graphics::Rectangle(int32_t(left), int32_t(top), Saturate32(right - left), Saturate32(bottom - top));
}

std::string CheckLayout(const MonitorList& list) {
  if (list.GetCount() > MAX_MONITOR_COUNT)
    return Format("Layout of %zu monitors exceeds the maximum of %u monitors", list.GetCount(), MAX_MONITOR_COUNT);
  size_t i = 0;
  for (const Monitor& m : list) {
    if (m.rect.width > MAX_SIDE || m.rect.height > MAX_SIDE)
      return Format("Monitor %zu of %ux%u exceeds the maximum side of %" PRIu64, i, m.rect.width, m.rect.height,
                    MAX_SIDE);
    if (m.rect.x < MIN_COORDINATE || m.rect.x > MAX_COORDINATE || m.rect.y < MIN_COORDINATE ||
        m.rect.y > MAX_COORDINATE)
      return Format("Monitor %zu at %d,%d lies outside the X coordinate range", i, m.rect.x, m.rect.y);
    ++i;
  }
  int64_t left, top, right, bottom;
  RangeEdges(list, left, top, right, bottom);
  // Right is never below left, as widths are unsigned, so the casts keep the value. An empty list
  // gives 0 by 0 and passes.
  const uint64_t width = uint64_t(right - left), height = uint64_t(bottom - top);
  if (width > MAX_SIDE || height > MAX_SIDE)
    return Format("Layout of %" PRIu64 "x%" PRIu64 " exceeds the maximum side of %" PRIu64, width, height, MAX_SIDE);
  // Both sides are at most 32767 here, so the product cannot overflow. 32767x8192 is 268427264
  // pixels and passes; 32767x8193 is 268460031 and fails.
  if (width * height > MAX_LAYOUT_PIXELS)
    return Format("Layout of %" PRIu64 "x%" PRIu64 " pixels exceeds the maximum of %" PRIu64 " pixels", width, height,
                  MAX_LAYOUT_PIXELS);
  return std::string();
}

void LogMonitor(const char* category, const Monitor& m, bool newline) {
  logging::ProcessLogFile::DebugVerbose(
      category, "monitor: %s, rect %d %d %u %u, work area %d %d %u %u, primary %d, desktop scale factor %u%%%s",
      m.name.c_str(), m.rect.x, m.rect.y, m.rect.width, m.rect.height, m.workArea.x, m.workArea.y, m.workArea.width,
      m.workArea.height, int(m.primary), m.scale, newline ? "\n" : "");
}

}  // namespace multimon
