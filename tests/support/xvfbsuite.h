// The suite base for cases that share one private Xvfb.
#pragma once

#include "tests/support/xsuite.h"
#include "tests/support/xvfb.h"

namespace kit {

template <unsigned W = 640, unsigned H = 480, unsigned D = 24>
class XvfbSuite : public XServerSuite<XvfbSuite<W, H, D>, Xvfb> {
 public:
  static constexpr bool kMayBeMissing = false;
  static std::unique_ptr<Xvfb> MakeServer() { return std::make_unique<Xvfb>(W, H, D); }
  static std::string Failure(const Xvfb&) { return "Xvfb did not start"; }
};

}  // namespace kit
