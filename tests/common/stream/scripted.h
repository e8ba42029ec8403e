// Byte streams driven by the test, for framing cases that need exact control
// over what each read yields and what each write takes.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "framework/exception/exception.h"
#include "framework/stream/stream.h"
#include "framework/waitable/waitable.h"

namespace testing_streams {

inline std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char(uint8_t(v >> (8 * i)));
  return s;
}
inline std::string Pkt(const std::string& payload) { return Le32(uint32_t(payload.size())) + payload; }

// Each Read hands out (part of) the next chunk. In message mode a chunk is
// one message: too little room raises PacketizedReadException with its size.
class ScriptInput : public stream::IWaitableInputStream {
 public:
  void Push(const std::string& chunk) {
    m_chunks.push_back(chunk);
    m_ready.Set();
  }
  void End() {
    m_eos = true;
    m_ready.Set();
  }
  void SetMessages(bool on) { m_messages = on; }
  int Reads() const { return m_reads; }

  void Read(buffer::VarBuffer& b) override {
    ++m_reads;
    if (b.Room() == 0) ADD_FAILURE() << "read with no room";
    if (m_chunks.empty()) {
      if (m_eos) throw stream::EOSException();
      throw stream::WouldBlockException();
    }
    std::string& front = m_chunks.front();
    if (m_messages && front.size() > b.Room()) throw stream::PacketizedReadException(front.size());
    size_t n = std::min<size_t>(front.size(), b.Room());
    memcpy(b.End(), front.data(), n);
    b.AddFilled(n);
    front.erase(0, n);
    if (front.empty()) m_chunks.pop_front();
    if (m_chunks.empty() && !m_eos) m_ready.Unset();
  }
  waitable::WaitObject AsWaitObject() override { return m_ready.AsWaitObject(); }

 private:
  std::deque<std::string> m_chunks;
  bool m_eos = false;
  bool m_messages = false;
  int m_reads = 0;
  waitable::FastEvent m_ready;
};

// Takes at most `accept` bytes per write, or fails as told. Its readiness is
// left to the test (unset by default, so only explicit drains run).
class ScriptOutput : public stream::IWaitableOutputStream {
 public:
  enum Mode { TAKE, WOULD_BLOCK, END, NETWORK_ERROR };
  Mode mode = TAKE;
  uint64_t accept = ~uint64_t(0);
  std::string taken;
  int writes = 0;
  waitable::FastEvent ready;

  uint64_t Write(const buffer::Buffer& b) override {
    ++writes;
    switch (mode) {
      case WOULD_BLOCK:
        throw stream::WouldBlockException();
      case END:
        throw stream::EOSException();
      case NETWORK_ERROR:
        throw network::Exception(QELRC(0x8001000a));
      case TAKE:
        break;
    }
    uint64_t n = std::min(accept, b.Size());
    taken.append(reinterpret_cast<const char*>(b.Data()), size_t(n));
    return n;
  }
  waitable::WaitObject AsWaitObject() override { return ready.AsWaitObject(); }
};

}  // namespace testing_streams
