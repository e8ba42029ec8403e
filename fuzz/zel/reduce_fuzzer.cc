// The change-detection stages (merkle-create, reduce, merkle-copy) between a
// producer that damages, renders and re-sends refused areas and a viewer that
// takes or refuses each primitive, answering at once or later, driven by
// arbitrary sequences of changes, renders, answers and new sizes (sizes the
// trees cannot cover included). Once everything is sent and answered the
// viewer's canvas must equal the framebuffer, and no answer may be unexpected.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tests/zel/reduce/model.h"

#include "fuzz/zel/fuzzkit.h"

using fuzzkit::Input;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  kit::model::Screen screen(1 + in.U8() % 90, 1 + in.U8() % 70);
  for (unsigned steps = 0; in.More() && steps < 2000; ++steps) {
    const common::graphics::Extent e = screen.frame.GetExtent();
    const uint8_t op = in.U8();
    switch (op % 6) {
      case 0:
      case 1: {
        const common::graphics::Rectangle r(int32_t(in.U8() % (e.width + 8)) - 4, int32_t(in.U8() % (e.height + 8)) - 4,
                                            in.U8() % 40, in.U8() % 40);
        if (op & 0x80)
          screen.Damage(r);
        else
          screen.Change(r, 0xFF000000u | uint32_t(in.U8()) << 8 | in.U8());
        break;
      }
      case 2:
        screen.viewer.SetChoice({(op & 0x40) == 0, (op & 0x80) != 0});
        screen.RenderOne();
        break;
      case 3:
        screen.viewer.AnswerOne();
        break;
      case 4:
        if (op & 0x80) screen.Resize(1 + in.U8() % 90, 1 + in.U8() % 70);
        break;
      case 5:
        break;
    }
  }
  screen.Flush();
  if (screen.Outstanding() || screen.InFlightBelow() || screen.unexpectedAnswers ||
      screen.viewer.FirstDifference(screen.frame) != -1)
    abort();
  return 0;
}
