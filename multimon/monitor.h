// A viewer's monitor layout as values: its monitors in the order the viewer
// sent them, their bounding box, and the bounds a layout must keep before it
// may reach the X screen. A layout source hands each layout to its listeners.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/graphics/graphics.h"

namespace multimon {

// X coordinates and sizes are 16-bit on the wire: every edge of a monitor
// lies within [-32768, 32767] and no side, of a monitor or of the whole
// layout, is longer than 32767.
constexpr int64_t MIN_COORDINATE = -32768;
constexpr int64_t MAX_COORDINATE = 32767;
constexpr uint64_t MAX_SIDE = 32767;
// Each monitor becomes a RandR monitor (and its name an X atom).
constexpr uint32_t MAX_MONITOR_COUNT = 64;
// The screen a layout needs: 16384 x 16384 pixels, 1 GiB at 32 bits.
constexpr uint64_t MAX_LAYOUT_PIXELS = 16384ull * 16384ull;

class Monitor {
 public:
  Monitor() = default;
  Monitor(std::string name_, const common::graphics::Rectangle& rect_, const common::graphics::Rectangle& workArea_,
          bool primary_ = false, uint32_t scale_ = 100)
      : name(std::move(name_)), rect(rect_), workArea(workArea_), primary(primary_), scale(scale_) {}
  Monitor(const Monitor&) = default;
  Monitor& operator=(const Monitor&) = default;
  virtual ~Monitor() = default;

  bool operator==(const Monitor& o) const {
    return name == o.name && rect == o.rect && workArea == o.workArea && primary == o.primary && scale == o.scale;
  }
  bool operator!=(const Monitor& o) const { return !(*this == o); }

  std::string name;  // native encoding; empty when the viewer sent none
  common::graphics::Rectangle rect;
  common::graphics::Rectangle workArea;
  bool primary = false;
  uint32_t scale = 100;  // desktop scale factor in percent
};

class MonitorList {
 public:
  MonitorList() = default;
  MonitorList(const MonitorList&) = default;
  MonitorList& operator=(const MonitorList&) = default;
  virtual ~MonitorList() = default;

  size_t GetCount() const { return m_monitors.size(); }
  bool Empty() const { return m_monitors.empty(); }
  const Monitor& operator[](size_t i) const { return m_monitors[i]; }
  Monitor& operator[](size_t i) { return m_monitors[i]; }
  std::vector<Monitor>::const_iterator begin() const { return m_monitors.begin(); }
  std::vector<Monitor>::const_iterator end() const { return m_monitors.end(); }
  void Add(Monitor m) { m_monitors.push_back(std::move(m)); }
  void Clear() { m_monitors.clear(); }
  bool operator==(const MonitorList& o) const { return m_monitors == o.m_monitors; }

  // The bounding rectangle: the first monitor's rect whatever its area, then
  // every later monitor of non-zero area, which replaces a zero-area range
  // and otherwise extends it. (0, 0, 0, 0) for no monitor. Computed in 64
  // bits; a side beyond 32 bits saturates (CheckLayout rejects such lists).
  common::graphics::Rectangle GetRange() const;

 private:
  std::vector<Monitor> m_monitors;
};

// Empty when the layout may be applied, else why not (a log text).
std::string CheckLayout(const MonitorList& list);

// The monitor's DebugVerbose line "monitor: %s, rect ..., desktop scale
// factor %u%%", the decoder's ending in a newline of its own.
void LogMonitor(const char* category, const Monitor& m, bool newline = false);

class IMultiMonitor {
 public:
  class INotify {
   public:
    virtual void OnMonitors(const MonitorList& list) = 0;

   protected:
    ~INotify() = default;
  };

  // Listeners are called in attach order; one attached twice is called twice.
  virtual void AttachNotify(INotify& n) = 0;
  // Removes every attachment of n; safe inside OnMonitors.
  virtual void DetachNotify(INotify& n) = 0;
  // Asks the other end for its layout.
  virtual void GetMonitors() = 0;

 protected:
  ~IMultiMonitor() = default;
};

}  // namespace multimon
