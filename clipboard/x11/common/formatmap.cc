/*
 * Translates clipboard format names by linear scans of one constant table. Offered lists are
 * widened in place by a shared helper, with the two columns swapped for the opposite direction,
 * while single names are resolved by the first matching row. Names are compared exactly, including
 * case, and a name without a match passes through the choosers unchanged.
 */
#include "clipboard/x11/common/formatmap.h"

#include <algorithm>

#include "framework/logging/processlogfile.h"

namespace clipboard {
namespace x11 {
namespace common {

// Row order is preference: if an owner offers both UTF-8 and UTF8_STRING, FORMAT_UTF8 resolves to
// UTF8_STRING. Keep FORMAT_MAP_SIZE equal to the row count, since a missing row would leave null
// pointers that the string comparisons cannot take.
const FormatMapping g_formatMap[FORMAT_MAP_SIZE] = {
    {FORMAT_UTF8, "UTF8_STRING"},
    {FORMAT_UTF8, "UTF-8"},
    {FORMAT_UTF8, "text/plain;charset=utf-8"},
    {FORMAT_UTF8, "text/plain;charset=UTF-8"},
    {FORMAT_UNICODE, "UNICODE"},
};

namespace {

typedef logging::ProcessLogFile Log;

bool Holds(const Formats& formats, const char* name) {
  return std::find(formats.begin(), formats.end(), name) != formats.end();
}

// For each name of the list (as it was on entry) and each row whose `from`
// column equals it, appends the row's `to` column once.
void AddMapped(Formats& formats, const char* FormatMapping::*from, const char* FormatMapping::*to,
               const char* category) {
  // Fixing the count keeps appended names from being mapped in turn; indexing stays valid when
  // push_back reallocates.
  const size_t n = formats.size();
  for (size_t i = 0; i < n; ++i) {
    for (const FormatMapping& row : g_formatMap) {
      if (formats[i] != row.*from || Holds(formats, row.*to)) continue;
      formats.push_back(row.*to);
      Log::Debug(category, "format %s", row.*to);
    }
  }
}

}  // namespace

void AddStdFormats(Formats& formats) {
  AddMapped(formats, &FormatMapping::local, &FormatMapping::protocol, "clipboard.x11.common.Clipboard.AddStdFormats");
}

void AddLocalFormats(Formats& formats) {
  AddMapped(formats, &FormatMapping::protocol, &FormatMapping::local, "clipboard.x11.common.Clipboard.AddLocalFormats");
}

std::string ChooseLocalFormat(const Format& format, const Formats& formats) {
  for (const FormatMapping& row : g_formatMap)
    if (format == row.protocol && Holds(formats, row.local)) return row.local;
  return format;
}

Format ChooseStdFormat(const std::string& target) {
  for (const FormatMapping& row : g_formatMap)
    if (target == row.local) return row.protocol;
  return target;
}

bool IsTableName(const std::string& name) {
  for (const FormatMapping& row : g_formatMap)
    if (name == row.protocol || name == row.local) return true;
  return false;
}

bool IsUtf8Target(const std::string& target) {
  // The std::string makes this compare text, not pointer addresses.
  for (const FormatMapping& row : g_formatMap)
    if (target == row.local) return row.protocol == std::string(FORMAT_UTF8);
  return false;
}

}  // namespace common
}  // namespace x11
}  // namespace clipboard
