// A private Xvfb for one test binary or case. It has one output and cannot
// grow past its start size, so start it as large as the test needs.
#pragma once

#include "tests/support/xserver.h"

namespace kit {

class Xvfb : public XServer {
 public:
  explicit Xvfb(unsigned width = 640, unsigned height = 480, unsigned depth = 24);
};

}  // namespace kit
