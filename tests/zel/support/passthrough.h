// A stage that changes nothing: its own pass-through surface and
// acknowledgement relay over the display below. Header only, so benchmarks
// use it too.
#pragma once

#include "zel/decorator/decorator.h"

namespace kit {

class PassThrough : public zel::decorator::Display {
 public:
  explicit PassThrough(zel::IDisplay& downstream)
      : zel::decorator::Display(downstream),
        m_surface(downstream.AsDisplaySurface()),
        m_action(downstream.AsAction()) {}
  zel::IDisplaySurface& AsDisplaySurface() override { return m_surface; }
  zel::IAction& AsAction() override { return m_action; }

 private:
  zel::decorator::DisplaySurface m_surface;
  zel::decorator::Action m_action;
};

}  // namespace kit
