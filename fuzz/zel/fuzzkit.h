// What the display-stage fuzzers share: the input read as numbers, a stage
// below that answers when told and is ready when told, and a producer that
// aborts on an answer it does not expect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "framework/dispatch/dispatch.h"
#include "framework/waitable/waitable.h"
#include "runtime/qel.h"
#include "tests/zel/support/leaf.h"
#include "zel/action/action.h"
#include "zel/sizemanager/sizemanager.h"
#include "zel/zel/display.h"

namespace fuzzkit {

using common::graphics::Extent;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : m_p(data), m_end(data + size) {}
  bool More() const { return m_p < m_end; }
  uint8_t U8() { return m_p < m_end ? *m_p++ : 0; }
  uint16_t U16() { return uint16_t(U8() | U8() << 8); }
  uint32_t U32() { return uint32_t(U16()) | uint32_t(U16()) << 16; }

 private:
  const uint8_t* m_p;
  const uint8_t* m_end;
};

// Answers only when told to; readiness as told.
class Fake : public kit::LeafDisplay {
 public:
  void Render(zel::IAction::Id id, const zel::ZEL& p) override {
    if (p.GetType() == zel::ZEL::Type::Blt) {
      // Every pixel a Blt names must be readable now; a row at a time, so
      // the sanitizer checks the range without a compare per pixel.
      const zel::BltRef& b = p.AsBlt();
      const uint32_t w = p.GetDestination().width;
      if (m_row.size() < w) m_row.resize(w);
      for (uint32_t r = 0; r < p.GetDestination().height; ++r)
        memcpy(m_row.data(), b.Row(r), uint64_t(w) * sizeof(zel::Pixel));
    }
    if (m_answerInside)
      Notify(id, m_value);
    else if (m_pending.size() < 4096)
      m_pending.push_back(id);
    else
      Notify(id, zel::NOACTION);
  }
  int64_t TimeToReady() override { return m_isReady ? 0 : 1000; }

  void SetReady(bool ready) {
    m_isReady = ready;
    if (ready)
      m_ready.Set();
    else
      m_ready.Unset();
  }
  void Answer(size_t index, uint32_t value) {
    if (m_pending.empty()) return;
    index %= m_pending.size();
    const zel::IAction::Id id = m_pending[index];
    m_pending.erase(m_pending.begin() + long(index));
    Notify(id, value);
  }
  void AnswerAll(uint32_t value) {
    while (!m_pending.empty()) Answer(0, value);
  }
  void Request(Extent e) { RequestSize(e); }
  void Notify(zel::IAction::Id id, uint32_t value) { m_action.Notify(id, value); }

  bool m_answerInside = false;
  uint32_t m_value = 0;
  std::deque<zel::IAction::Id> m_pending;

 private:
  std::vector<zel::Pixel> m_row;
  bool m_isReady = true;
};

class Producer : public zel::IAction::INotify, public zel::ISizeManager::ISizeNotify {
 public:
  void OnAction(zel::IAction::Id id, uint32_t) override {
    auto it = m_outstanding.find(id);
    if (it == m_outstanding.end()) abort();  // answered twice, or never rendered
    m_outstanding.erase(it);
  }
  void OnResizeEvent(Extent) override {}
  // Ids are unique per producer, so a duplicate answer is always seen.
  zel::IAction::Id Next() {
    const zel::IAction::Id id = m_next++ & 0x7FFFFFFF;
    m_outstanding[id] = true;
    return id;
  }
  size_t Outstanding() const { return m_outstanding.size(); }

 private:
  std::map<zel::IAction::Id, bool> m_outstanding;
  zel::IAction::Id m_next = 0;
};

// One input, run inside a loop of its own on a clock that starts at 0.
template <class Run>
int RunInLoop(const uint8_t* data, size_t size, Run run) {
  Input in(data, size);
  dispatch::QExecutorDispatcher d;
  d.SetInit([&] { run(in); });
  d.Dispatch();
  QELTimeResetForTesting();
  return 0;
}

inline uint32_t Value(Input& in) {
  const uint8_t v = in.U8();
  return v & 1 ? zel::NOACTION : v >> 1;
}

}  // namespace fuzzkit
