#include "tests/support/xvfb.h"

#include <string>

namespace kit {

Xvfb::Xvfb(unsigned width, unsigned height) {
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  Start("Xvfb", {"-noreset", "-nolisten", "tcp", "-screen", "0", screen});
}

}  // namespace kit
