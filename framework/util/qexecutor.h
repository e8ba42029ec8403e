// Deferred actions: the event loop queues the calls of ready registrations
// here and drains them after its wait.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace util {

class IExecutor {
 public:
  virtual ~IExecutor() = default;
  virtual void Execute(std::function<void()> const& action) = 0;
  virtual void Execute(std::function<void()>&& action) = 0;
};

// First-in first-out queue of deferred actions; never runs anything itself.
// A ring that keeps its room between passes, so queueing allocates nothing
// once the loop has seen its busiest pass.
class QExecutor : public IExecutor {
 public:
  void Execute(std::function<void()> const& action) override { Slot() = action; }
  void Execute(std::function<void()>&& action) override { Slot().swap(action); }

  size_t Count() const { return m_count; }
  bool Empty() const { return m_count == 0; }
  // Unlinks and returns the first queued action.
  std::function<void()> Take() {
    // Moving out leaves the slot empty.
    std::function<void()> f = std::move(m_ring[m_head]);
    m_head = (m_head + 1) & (m_ring.size() - 1);
    --m_count;
    return f;
  }
  // Drops every queued action without running it.
  void Clear() {
    while (!Empty()) Take();
  }

 private:
  // The empty slot behind the last queued action.
  std::function<void()>& Slot() {
    if (m_count == m_ring.size()) Grow();
    std::function<void()>& slot = m_ring[(m_head + m_count) & (m_ring.size() - 1)];
    ++m_count;
    return slot;
  }
  void Grow() {
    std::vector<std::function<void()>> bigger(m_ring.empty() ? 64 : 2 * m_ring.size());
    for (size_t i = 0; i < m_count; ++i) bigger[i] = std::move(m_ring[(m_head + i) & (m_ring.size() - 1)]);
    m_ring.swap(bigger);
    m_head = 0;
  }

  // A power of two in size.
  std::vector<std::function<void()>> m_ring;
  size_t m_head = 0;
  size_t m_count = 0;
};

}  // namespace util
