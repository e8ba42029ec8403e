// Fuzzer input cut into the chunks the scripted streams hand out, and a loop
// to run them in.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>

#include "framework/dispatch/dispatch.h"
#include "tests/kit/scripted.h"

namespace fuzzing {

// Input handed out chunk by chunk (messages: one whole chunk per read).
using ChunkInput = kit::ScriptInput;

// Takes every write whole and keeps nothing; always writable.
struct Sink : kit::ScriptOutput {
  Sink() {
    keep = false;
    ready.Set();
  }
};

inline void InLoop(const std::function<void()>& body) {
  dispatch::QExecutorDispatcher d;
  d.SetInit(body);
  d.Dispatch();
}

// Passes of the running loop; with only events registered they never block.
inline void Passes(int n) {
  for (int i = 0; i < n; ++i) dispatch::DispatcherBase::Get()->DispatchOnce();
}

// Splits data into chunks whose sizes come from the sizes string.
inline std::deque<std::string> Chunks(const std::string& data, const std::string& sizes) {
  std::deque<std::string> out;
  size_t at = 0, k = 0;
  while (at < data.size()) {
    size_t n = sizes.empty() ? data.size() : 1 + size_t(uint8_t(sizes[k++ % sizes.size()])) * 7;
    out.push_back(data.substr(at, n));
    at += n;
  }
  return out;
}

using kit::Le32;

}  // namespace fuzzing
