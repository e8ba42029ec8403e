// The capture's decisions that need no X server: its settings from the
// environment, the ids of pointer shapes, whether a viewer's size request can
// be served, and which size of the screen's fixed list comes closest to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/graphics/graphics.h"
#include "zel/zel/cursor.h"

namespace zel {
namespace x11 {
namespace damage {

// The category of the capture's and the resizer's log lines.
extern const char* const LOG_CATEGORY;

struct Settings {
  // XDamageCreate's report level: 0 raw rectangles, 1 delta rectangles,
  // 2 bounding box, 3 non-empty.
  int32_t damageLevel = 0;
  uint64_t historySize = 64;
  uint64_t historyAgeNs = 250000000;
  // Read the screen only when rendering, not when damage arrives.
  bool deferUpdateImage = true;

  // The defaults, changed by ZEL_X11_DAMAGE_LEVEL, ZEL_X11_DAMAGE_HISTORY_SIZE,
  // ZEL_X11_DAMAGE_HISTORY_AGE_MS and ZEL_X11_DAMAGE_DEFER_UPDATE_IMAGE (each
  // value taken is logged, the last excepted). Values out of range are
  // ignored.
  static Settings FromEnvironment();
};

// The id of a well-known shape's X name, 0 when the name is not one of them.
CursorId WellKnownCursorId(const char* name);
// The id of any other shape, from the X server's cursor serial: CURSOR_C_MIN
// and up, folded back into the id range past its end.
CursorId SerialCursorId(unsigned long serial);

// The largest side the encoders take (VP8's limit).
constexpr uint32_t MAX_REQUEST_SIDE = 16383;
// A viewer's size request the screen can take: each side at least 1, within
// the screen's size range and at most MAX_REQUEST_SIDE.
bool SizeRequestValid(common::graphics::Extent requested, common::graphics::Extent minimum,
                      common::graphics::Extent maximum);

// Index of the size of a fixed list (never empty) to switch to for a request:
// among the sizes whose aspect ratio lies within 0.1 of the closest one, the
// first whose pixel count is nearest the request's; size 0 is the start
// whatever its aspect.
size_t ChooseScreenSize(const std::vector<common::graphics::Extent>& sizes, common::graphics::Extent requested);

}  // namespace damage
}  // namespace x11
}  // namespace zel
