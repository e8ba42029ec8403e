// Byte streams in memory whose every read and write the caller scripts: what
// each read yields (chunk by chunk, or whole messages) and what each write
// takes. Shared by the tests and the fuzzers, so it reports a read with no
// room by counting it rather than through a test framework.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "framework/exception/exception.h"
#include "framework/network/exception.h"
#include "framework/stream/stream.h"
#include "framework/waitable/waitable.h"
#include "runtime/socketerrno.h"

namespace kit {

inline std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char(uint8_t(v >> (8 * i)));
  return s;
}
inline uint32_t Le32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}
// One packet of the packet framing: u32 little-endian length, payload.
inline std::string Pkt(const std::string& payload) { return Le32(uint32_t(payload.size())) + payload; }

// Each Read hands out (part of) the next chunk. In message mode a chunk is
// one message: too little room raises PacketizedReadException with its size.
// Ready while a chunk waits or the end was pushed.
class ScriptInput : public stream::IWaitableInputStream {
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
  int Reads() const { return m_reads; }
  // Reads offered no room at all (a reader's fault).
  int EmptyReads() const { return m_emptyReads; }
  bool Drained() const { return m_chunks.empty(); }

  void Read(buffer::VarBuffer& b) override {
    ++m_reads;
    if (b.Room() == 0) ++m_emptyReads;
    if (m_chunks.empty()) {
      if (m_eos) throw stream::EOSException();
      throw stream::WouldBlockException();
    }
    std::string& front = m_chunks.front();
    if (messages && front.size() > b.Room()) throw stream::PacketizedReadException(front.size());
    size_t n = std::min<size_t>(front.size(), size_t(b.Room()));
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
  int m_reads = 0;
  int m_emptyReads = 0;
  waitable::FastEvent m_ready;
};

// Takes at most `accept` bytes per write, or fails as told; keeps what it
// took unless told not to. Its readiness is left to the caller (unset by
// default, so only explicit drains run).
class ScriptOutput : public stream::IWaitableOutputStream {
 public:
  enum Mode { TAKE, WOULD_BLOCK, END, NETWORK_ERROR };
  Mode mode = TAKE;
  uint64_t accept = ~uint64_t(0);
  bool keep = true;
  std::string taken;
  // What each write took, in order.
  std::vector<uint64_t> sizes;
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
        throw network::Exception(QELRC_SOCKET_RESET);
      case TAKE:
        break;
    }
    uint64_t n = std::min(accept, b.Size());
    if (keep) {
      taken.append(reinterpret_cast<const char*>(b.Data()), size_t(n));
      sizes.push_back(n);
    }
    return n;
  }
  waitable::WaitObject AsWaitObject() override { return ready.AsWaitObject(); }
};

}  // namespace kit
