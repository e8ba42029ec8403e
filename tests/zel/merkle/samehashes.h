// Whether two tile-hash trees agree on every hash of every level.
#pragma once

#include <gtest/gtest.h>

#include "zel/merkle/tree.h"

namespace kit {

inline ::testing::AssertionResult SameHashes(const zel::merkle::Tree& a, const zel::merkle::Tree& b) {
  // Compared first because the loops take their bounds from a alone: in a smaller b they would ask
  // for tiles that don't exist. The search stops at the first differing hash and names its level,
  // column and row.
  if (a.Levels() != b.Levels() || a.GetExtent() != b.GetExtent())
    return ::testing::AssertionFailure() << a.Levels() << " levels, " << b.Levels() << " levels or another extent";
  for (uint32_t i = 0; i < a.Levels(); ++i)
    for (uint32_t r = 0; r < a.Rows(i); ++r)
      for (uint32_t c = 0; c < a.Columns(i); ++c)
        if (a.Hash(i, c, r) != b.Hash(i, c, r))
          return ::testing::AssertionFailure() << "level " << i << " tile " << c << "," << r;
  return ::testing::AssertionSuccess();
}

}  // namespace kit
