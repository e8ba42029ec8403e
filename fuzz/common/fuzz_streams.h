// Byte streams fed from fuzzer input, and a loop to run them in.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>

#include "framework/dispatch/dispatch.h"
#include "framework/exception/exception.h"
#include "framework/stream/stream.h"
#include "framework/waitable/waitable.h"

namespace fuzzing {

// Each Read hands out part of the next chunk; in message mode a chunk that
// does not fit raises PacketizedReadException with its size.
class ChunkInput : public stream::IWaitableInputStream {
 public:
  bool messages = false;
  void Push(const std::string& chunk) {
    m_chunks.push_back(chunk);
    m_ready.Set();
  }
  void End() {
    m_eos = true;
    m_ready.Set();
  }
  bool Drained() const { return m_chunks.empty(); }
  void Read(buffer::VarBuffer& b) override {
    if (b.Room() == 0) __builtin_trap();  // a read must always have room
    if (m_chunks.empty()) {
      if (m_eos) throw stream::EOSException();
      throw stream::WouldBlockException();
    }
    std::string& f = m_chunks.front();
    if (messages && f.size() > b.Room()) throw stream::PacketizedReadException(f.size());
    size_t n = std::min<size_t>(f.size(), b.Room());
    memcpy(b.End(), f.data(), n);
    b.AddFilled(n);
    f.erase(0, n);
    if (f.empty()) m_chunks.pop_front();
    if (m_chunks.empty() && !m_eos) m_ready.Unset();
  }
  waitable::WaitObject AsWaitObject() override { return m_ready.AsWaitObject(); }

 private:
  std::deque<std::string> m_chunks;
  bool m_eos = false;
  waitable::FastEvent m_ready;
};

class Sink : public stream::IWaitableOutputStream {
 public:
  Sink() { m_ready.Set(); }
  uint64_t Write(const buffer::Buffer& b) override { return b.Size(); }
  waitable::WaitObject AsWaitObject() override { return m_ready.AsWaitObject(); }

 private:
  waitable::FastEvent m_ready;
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

inline uint32_t Le32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}

}  // namespace fuzzing
