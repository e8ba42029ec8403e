// The suite base for cases that share one private Xorg with the dummy driver;
// they skip, saying why, where Xorg cannot start here.
#pragma once

#include "tests/support/xdummy.h"
#include "tests/support/xsuite.h"

namespace kit {

class XdummySuite : public XServerSuite<XdummySuite, Xdummy> {
 public:
  static constexpr bool kMayBeMissing = true;
  static std::unique_ptr<Xdummy> MakeServer() { return std::make_unique<Xdummy>(); }
  static std::string Failure(const Xdummy& x) { return x.StartFailure(); }
};

}  // namespace kit
