#pragma once

#include <cstddef>
#include <deque>
#include <functional>

namespace util {

class IExecutor {
 public:
  virtual ~IExecutor() = default;
  virtual void Execute(std::function<void()> const& action) = 0;
  virtual void Execute(std::function<void()>&& action) = 0;
};

// First-in first-out queue of deferred actions; never runs anything itself.
class QExecutor : public IExecutor {
 public:
  void Execute(std::function<void()> const& action) override { m_queue.push_back(action); }
  void Execute(std::function<void()>&& action) override { m_queue.push_back(std::move(action)); }

  size_t Count() const { return m_queue.size(); }
  bool Empty() const { return m_queue.empty(); }
  // Unlinks and returns the first queued action.
  std::function<void()> Take() {
    std::function<void()> f = std::move(m_queue.front());
    m_queue.pop_front();
    return f;
  }
  // Drops every queued action without running it.
  void Clear() {
    while (!m_queue.empty()) Take();
  }

 private:
  std::deque<std::function<void()>> m_queue;
};

}  // namespace util
