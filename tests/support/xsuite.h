// A GoogleTest suite base sharing one private X server between the cases of a
// suite, with DISPLAY pointing at it during each case. A server that must
// start fails the cases when it did not; one that may be missing here skips
// them with the reason. Include gtest before X headers.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/xserver.h"

namespace kit {

// Suite provides MakeServer(), Failure(server) and kMayBeMissing.
template <class Suite, class S>
class XServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ms_pServer = Suite::MakeServer(); }
  static void TearDownTestSuite() { ms_pServer.reset(); }
  void SetUp() override {
    ASSERT_TRUE(ms_pServer);
    if (!ms_pServer->Running()) {
      if (Suite::kMayBeMissing) GTEST_SKIP() << Suite::Failure(*ms_pServer);
      FAIL() << Suite::Failure(*ms_pServer);
    }
    m_pDisplayEnv.reset(new ScopedEnv("DISPLAY", ms_pServer->Name().c_str()));
  }
  void TearDown() override { m_pDisplayEnv.reset(); }
  static S& Server() { return *ms_pServer; }

  static inline std::unique_ptr<S> ms_pServer;
  std::unique_ptr<ScopedEnv> m_pDisplayEnv;
};

}  // namespace kit
