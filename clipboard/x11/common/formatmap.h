// The table between the protocol's text formats and the X targets that
// carry them, and the four lookups over it, always in row order. Plain
// strings, so the X bridge is the only place that turns them into atoms.
#pragma once

#include <string>

#include "clipboard/clipboard.h"

namespace clipboard {
namespace x11 {
namespace common {

struct FormatMapping {
  const char* protocol;
  const char* local;
};
constexpr unsigned FORMAT_MAP_SIZE = 5;
extern const FormatMapping g_formatMap[FORMAT_MAP_SIZE];

// Appends, for each X target of the list that a row names, that row's
// protocol format unless the list already holds it.
void AddStdFormats(Formats& formats);
// The same with the columns swapped: the X targets for protocol formats.
void AddLocalFormats(Formats& formats);
// The X target to ask an X owner for: the first row's for the format whose
// target the owner offered (formats), else the format's own name.
std::string ChooseLocalFormat(const Format& format, const Formats& formats);
// The protocol format to ask the viewer for an X target, else its own name.
Format ChooseStdFormat(const std::string& target);

// Names of the table (either column).
bool IsTableName(const std::string& name);
// X targets whose data is UTF-8 text.
bool IsUtf8Target(const std::string& target);

}  // namespace common
}  // namespace x11
}  // namespace clipboard
