// A frame-rate stage over a fan-out display over three downstreams, one of
// them a port of a port multiplexer that a second producer shares, driven by
// arbitrary sequences of renders, answers (right, repeated or made up), added
// and removed downstreams, size changes, cursors and passes of the loop. Every
// id a producer renders must be answered exactly once, and once every
// downstream has answered or gone, none may be left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>

#include "framework/dispatch/dispatch.h"
#include "framework/waitable/waitable.h"
#include "fuzz/zel/fuzzkit.h"
#include "runtime/qel.h"
#include "zel/action/action.h"
#include "zel/broadcast/display.h"
#include "zel/framerate/framerate.h"
#include "zel/mux/display.h"
#include "zel/sizemanager/sizemanager.h"
#include "zel/zel/exception.h"

namespace {

using fuzzkit::Fake;
using fuzzkit::Input;
using fuzzkit::Producer;
using fuzzkit::Value;

using common::graphics::Extent;
using common::graphics::Point;
using common::graphics::Rectangle;

void Run(Input& in) {
  zel::HeapBufferImage framebuffer(Extent(96, 64));
  for (uint64_t i = 0; i < framebuffer.AsBuffer().Length(); ++i) framebuffer.AsBuffer().Data()[i] = zel::Pixel(i);

  Fake below, d1, d2;
  zel::mux::DisplayMux mux(below, 8192);
  zel::IDisplay* port0 = mux.Create();
  zel::IDisplay* port1 = mux.Create();
  std::unique_ptr<zel::broadcast::Display> fanOut(
      new zel::broadcast::Display(zel::FanOutMode(in.U8() % 4), &framebuffer, 1 + in.U8() % 64));
  zel::framerate::Display pacer(*fanOut, 30);
  Producer top, side;
  pacer.AsAction().Attach(top);
  pacer.AsDisplaySurface().AsSizeManager().Attach(top);
  port1->AsAction().Attach(side);
  port1->AsDisplaySurface().AsSizeManager().Attach(side);
  zel::IDisplay* downstreams[3] = {port0, &d1, &d2};
  bool added[3] = {false, false, false};
  Fake* fakes[3] = {&below, &d1, &d2};
  zel::cursor::Animation shape;
  shape.m_frames.emplace_back(zel::cursor::Bitmap(Extent(2, 2)), 0);

  for (int steps = 0; in.More() && steps < 1024; ++steps) {
    const uint8_t op = in.U8();
    switch (op % 12) {
      case 0:
      case 1: {
        const Rectangle r(int16_t(in.U16()), int16_t(in.U16()), in.U8(), in.U8());
        const zel::BltRef blt(r, Point(int8_t(in.U8()), int8_t(in.U8())), zel::BufferImage(framebuffer));
        pacer.AsDisplaySurface().AsSurface().Render(top.Next(), blt);
        break;
      }
      case 2:
        port1->AsDisplaySurface().AsSurface().Render(side.Next(), zel::CopyRef(Rectangle(0, 0, 1, 1), Point()));
        break;
      case 3:
        fakes[in.U8() % 3]->Answer(in.U16(), Value(in));
        break;
      case 4: {
        // A made-up or repeated id: a broken stage below.
        Fake* f = fakes[in.U8() % 3];
        const zel::IAction::Id id = in.U32();
        try {
          f->Notify(id, Value(in));
        } catch (const zel::Exception&) {
        }
        break;
      }
      case 5: {
        const unsigned k = in.U8() % 3;
        if (added[k])
          fanOut->Remove(*downstreams[k]);
        else
          fanOut->Add(*downstreams[k]);
        added[k] = !added[k];
        break;
      }
      case 6:
        pacer.AsDisplaySurface().AsSizeManager().SurfaceResize(Extent(in.U8(), in.U8()));
        break;
      case 7:
        if (in.U8() & 1)
          pacer.AsDisplaySurface().CursorDefine(in.U8(), shape);
        else
          pacer.AsDisplaySurface().CursorSet(in.U8());
        break;
      case 8: {
        Fake* f = fakes[in.U8() % 3];
        f->SetReady(!(in.U8() & 1));
        break;
      }
      case 9: {
        Fake* f = fakes[in.U8() % 3];
        f->m_answerInside = in.U8() & 1;
        f->m_value = Value(in);
        break;
      }
      case 10:
        fakes[in.U8() % 3]->Request(Extent(in.U8(), in.U8()));
        break;
      case 11:
        QELTimeAdvanceForTesting(uint64_t(in.U8()) * 1000000);
        dispatch::Dispatch(
            waitable::READY, [] {}, true);
        dispatch::DispatcherBase::Get()->DispatchOnce();
        break;
    }
  }

  // Everything still owed is answered or settled by removal.
  for (unsigned k = 0; k < 3; ++k)
    if (added[k]) fanOut->Remove(*downstreams[k]);
  for (Fake* f : fakes) f->AnswerAll(0);
  if (top.Outstanding() || side.Outstanding()) abort();
  pacer.AsDisplaySurface().AsSizeManager().Detach();
  pacer.AsAction().Detach();
  port1->AsDisplaySurface().AsSizeManager().Detach();
  port1->AsAction().Detach();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzzkit::RunInLoop(data, size, Run); }
