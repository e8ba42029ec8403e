// The four lookups over the table between protocol text formats and X
// targets: which names each adds, in which order, and which it chooses.
#include <gtest/gtest.h>

#include "clipboard/x11/common/formatmap.h"

namespace {

using clipboard::Formats;
using namespace clipboard::x11::common;

// One table drives both add functions through the plain function pointer. The comparison with
// `out` covers order as well as content, so added names must follow the ones already there.
struct AddCase {
  std::string name;
  void (*add)(Formats&);
  Formats in, out;
};

TEST(ClipboardFormatMap, AddsTheOtherColumnOnceInRowOrder) {
  const std::vector<AddCase> cases = {
      {"owner's targets gain the protocol name",
       AddStdFormats,
       {"UTF8_STRING", "TEXT"},
       {"UTF8_STRING", "TEXT", "VANTLE_UTF8"}},
      {"several targets of one format add it once",
       AddStdFormats,
       {"UTF-8", "UNICODE", "UTF8_STRING"},
       {"UTF-8", "UNICODE", "UTF8_STRING", "VANTLE_UTF8", "VANTLE_UNICODE"}},
      {"a name already present is not added",
       AddStdFormats,
       {"VANTLE_UTF8", "UTF8_STRING"},
       {"VANTLE_UTF8", "UTF8_STRING"}},
      {"unknown names add nothing", AddStdFormats, {"image/png"}, {"image/png"}},
      {"the viewer's format gains its four targets",
       AddLocalFormats,
       {"VANTLE_UTF8"},
       {"VANTLE_UTF8", "UTF8_STRING", "UTF-8", "text/plain;charset=utf-8", "text/plain;charset=UTF-8"}},
      {"both formats, in list order",
       AddLocalFormats,
       {"VANTLE_UNICODE", "VANTLE_UTF8"},
       {"VANTLE_UNICODE", "VANTLE_UTF8", "UNICODE", "UTF8_STRING", "UTF-8", "text/plain;charset=utf-8",
        "text/plain;charset=UTF-8"}},
  };
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy because the add function changes its argument in place and the case is
    // const.
    Formats f = c.in;
    c.add(f);
    EXPECT_EQ(c.out, f);
  }
}

TEST(ClipboardFormatMap, ChoosesTheFirstRowThatApplies) {
  // The owner offered UTF-8 before UTF8_STRING: the table's order wins.
  EXPECT_EQ("UTF8_STRING", ChooseLocalFormat("VANTLE_UTF8", {"UTF-8", "UTF8_STRING", "VANTLE_UTF8"}));
  // UTF8_STRING is not on offer here, so the choice falls through to the next of the format's
  // targets.
  EXPECT_EQ("UTF-8", ChooseLocalFormat("VANTLE_UTF8", {"UTF-8", "VANTLE_UTF8"}));
  // STRING is no target of this format, so the requested name comes back unchanged instead of an
  // empty result.
  EXPECT_EQ("VANTLE_UTF8", ChooseLocalFormat("VANTLE_UTF8", {"STRING"}));
  EXPECT_EQ("image/png", ChooseLocalFormat("image/png", {"image/png"}));
  // The reverse lookup folds several targets into one: any of the four UTF-8 spellings leads to
  // VANTLE_UTF8.
  EXPECT_EQ("VANTLE_UTF8", ChooseStdFormat("text/plain;charset=UTF-8"));
  EXPECT_EQ("VANTLE_UNICODE", ChooseStdFormat("UNICODE"));
  // A target without a row passes through as it is.
  EXPECT_EQ("STRING", ChooseStdFormat("STRING"));
}

}  // namespace
