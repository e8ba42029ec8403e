// A GoogleTest suite base sharing one private Xvfb between its cases, with
// DISPLAY pointing at it during each case. Include gtest before X headers.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/xvfb.h"

namespace kit {

template <unsigned W = 640, unsigned H = 480>
class XvfbSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ms_pServer.reset(new Xvfb(W, H)); }
  static void TearDownTestSuite() { ms_pServer.reset(); }
  void SetUp() override {
    ASSERT_TRUE(ms_pServer && ms_pServer->Running()) << "Xvfb did not start";
    m_pDisplayEnv.reset(new ScopedEnv("DISPLAY", ms_pServer->Name().c_str()));
  }
  void TearDown() override { m_pDisplayEnv.reset(); }
  static Xvfb& Server() { return *ms_pServer; }

  static inline std::unique_ptr<Xvfb> ms_pServer;
  std::unique_ptr<ScopedEnv> m_pDisplayEnv;
};

}  // namespace kit
