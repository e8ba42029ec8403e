/*
 * Turns the size and depth into one screen argument, 640x480x24 by default, and starts Xvfb
 * through the base class.
 */
#include "tests/support/xvfb.h"

#include <string>

namespace kit {

Xvfb::Xvfb(unsigned width, unsigned height, unsigned depth) {
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  Start("Xvfb", {"-noreset", "-nolisten", "tcp", "-screen", "0", screen});
}

}  // namespace kit
