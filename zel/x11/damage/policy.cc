/*
 * Holds the capture's decisions that need no X connection: settings read from the environment,
 * cursor ids, and the check and choice of screen sizes. Apart from reading the environment and
 * logging, the functions depend only on their arguments and fixed tables or limits. A number that
 * is unset or out of range leaves that setting at its default.
 */
#include "zel/x11/damage/policy.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "framework/logging/processlogfile.h"

namespace zel {
namespace x11 {
namespace damage {

using common::graphics::Extent;
using logging::ProcessLogFile;

const char* const LOG_CATEGORY = "x11.damage";

namespace {

// Leaves value alone and returns false when the variable is unset. Text without leading digits
// reads as 0 and still returns true.
bool ReadLong(const char* name, long& value) {
  const char* text = getenv(name);
  if (!text) return false;
  value = strtol(text, nullptr, 10);
  return true;
}

struct Known {
  const char* name;
  CursorId id;
};

// The first matching row wins.
const Known WELL_KNOWN[] = {
    {"X_cursor", 17},  {"arrow", 1},       {"top_left_arrow", 1}, {"left_ptr", 1},  {"right_ptr", 1},
    {"center_ptr", 1}, {"hand1", 2},       {"hand2", 2},          {"xterm", 3},     {"top_side", 4},
    {"top_tee", 4},    {"bottom_side", 5}, {"bottom_tee", 5},     {"left_side", 6}, {"left_tee", 6},
    {"right_side", 7}, {"right_tee", 7},   {"not-allowed", 17},   {"zoom-in", 21},  {"zoom-out", 22},
};

}  // namespace

Settings Settings::FromEnvironment() {
  Settings s;
  long v = 0;
  // The unsigned cast turns negative numbers into huge ones, so one comparison rejects both -1 and
  // 4.
  if (ReadLong("ZEL_X11_DAMAGE_LEVEL", v) && (unsigned long)v <= 3) {
    s.damageLevel = int32_t(v);
    ProcessLogFile::Info(LOG_CATEGORY, "damage level %d\n", s.damageLevel);
  }
  if (ReadLong("ZEL_X11_DAMAGE_HISTORY_SIZE", v) && v >= 0 && v <= INT32_MAX) {
    s.historySize = uint64_t(v);
    ProcessLogFile::Info(LOG_CATEGORY, "history size %d\n", int(v));
  }
  // At most about 11 days: the product stays far inside 64 bits.
  if (ReadLong("ZEL_X11_DAMAGE_HISTORY_AGE_MS", v) && v >= 0 && v <= 1000000000L) {
    s.historyAgeNs = uint64_t(v) * 1000000u;
    ProcessLogFile::Info(LOG_CATEGORY, "history age %luns\n", (unsigned long)s.historyAgeNs);
  }
  if (ReadLong("ZEL_X11_DAMAGE_DEFER_UPDATE_IMAGE", v)) s.deferUpdateImage = v != 0;
  return s;
}

// Matches exact, case-sensitive names. No row uses id 0, so 0 clearly means unknown.
CursorId WellKnownCursorId(const char* name) {
  for (const Known& k : WELL_KNOWN)
    if (strcmp(k.name, name) == 0) return k.id;
  return 0;
}

// Wraps the serial into the inclusive range CURSOR_C_MIN to CURSOR_C_MAX: 0 gives the minimum, and
// so does a serial equal to span. Serials a multiple of span apart therefore share an id.
CursorId SerialCursorId(unsigned long serial) {
  const uint64_t span = uint64_t(cursor::CURSOR_C_MAX) - cursor::CURSOR_C_MIN + 1;
  return CursorId(cursor::CURSOR_C_MIN + uint64_t(serial) % span);
}

// All limits are inclusive, and a zero side fails even if the minimum is 0.
bool SizeRequestValid(Extent requested, Extent minimum, Extent maximum) {
  return requested.width >= 1 && requested.height >= 1 && requested.width >= minimum.width &&
         requested.height >= minimum.height && requested.width <= maximum.width && requested.height <= maximum.height &&
         requested.width <= MAX_REQUEST_SIDE && requested.height <= MAX_REQUEST_SIDE;
}

// Returns an index into sizes, which must not be empty. For 1300x730 among 1920x1080, 1280x1024
// and 1280x720, the best ratio is about 1.78; 1280x1024 (1.25) is passed over and index 2 wins,
// 27400 pixels away.
size_t ChooseScreenSize(const std::vector<Extent>& sizes, Extent requested) {
  // A zero height yields ratio 0 instead of a division by zero.
  auto aspect = [](Extent e) { return e.height ? float(e.width) / float(e.height) : 0.0f; };
  auto pixels = [](Extent e) { return int64_t(e.width) * e.height; };
  const float target = aspect(requested);
  float best = aspect(sizes[0]);
  for (size_t i = 1; i < sizes.size(); ++i)
    if (std::fabs(aspect(sizes[i]) - target) < std::fabs(best - target)) best = aspect(sizes[i]);
  ProcessLogFile::Debug(LOG_CATEGORY, "Aspect ratio target %f, best available %f", double(target), double(best));

  size_t chosen = 0;
  int64_t diff = std::llabs(pixels(sizes[0]) - pixels(requested));
  ProcessLogFile::Debug(LOG_CATEGORY, "size %d %d, diff %lld", int(sizes[0].width), int(sizes[0].height),
                        (long long)diff);
  for (size_t i = 1; i < sizes.size(); ++i) {
    const int64_t d = std::llabs(pixels(sizes[i]) - pixels(requested));
    ProcessLogFile::Debug(LOG_CATEGORY, "size %d %d, diff %lld, aspect ratio %f", int(sizes[i].width),
                          int(sizes[i].height), (long long)d, double(aspect(sizes[i])));
    // The strict comparison keeps the earlier size on a tie, and the 0.1 tolerance admits nearly
    // equal ratios such as 1366x768 beside 1920x1080.
    if (d < diff && std::fabs(best - aspect(sizes[i])) < 0.1f) {
      chosen = i;
      diff = d;
    }
  }
  ProcessLogFile::Debug(LOG_CATEGORY, "HandleResizeDownstreamEvent best %d %d, diff %lld, ratio %f",
                        int(sizes[chosen].width), int(sizes[chosen].height), (long long)diff,
                        double(aspect(sizes[chosen])));
  return chosen;
}

}  // namespace damage
}  // namespace x11
}  // namespace zel
