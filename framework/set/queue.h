// First-in first-out queues with an optional capacity, and a waitable form
// whose six events follow the length so the event loop can wait for data,
// for room, or for the fill level crossing a mark.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

#include "framework/exception/exception.h"
#include "framework/waitable/waitable.h"

namespace set {

class SetException : public exception::Exception {};
class NoElementException : public SetException {};
class EmptyException : public SetException {};
class FullException : public SetException {};

template <class T>
class IQueue {
 public:
  // 0 means unbounded.
  virtual uint64_t Capacity() const = 0;
  virtual uint64_t Length() const = 0;
  // Raises set::FullException when a capacity is reached.
  virtual void Push(const T& value) = 0;
  virtual void Push(T&& value) = 0;
  // The oldest element; set::EmptyException when empty.
  virtual T& Peek() = 0;
  virtual T Pop() = 0;
  // Removes the oldest element when the predicate accepts it; otherwise
  // raises set::NoElementException and changes nothing.
  virtual T PopIf(const std::function<bool(const T&)>& predicate) = 0;
  virtual ~IQueue() = default;
};

template <class T>
class IWaitableQueue : public IQueue<T> {
 public:
  virtual waitable::Event& Empty() = 0;
  virtual waitable::Event& NotEmpty() = 0;
  virtual waitable::Event& Full() = 0;
  virtual waitable::Event& NotFull() = 0;
  virtual waitable::Event& HighMark() = 0;
  virtual waitable::Event& LowMark() = 0;
};

// Holds the elements, not what they point to.
template <class T>
class Queue : public IQueue<T> {
 public:
  explicit Queue(uint64_t capacity = 0) : m_capacity(capacity) {}

  uint64_t Capacity() const override { return m_capacity; }
  uint64_t Length() const override { return m_elements.size(); }
  void Push(const T& value) override {
    CheckRoom();
    m_elements.push_back(value);
  }
  void Push(T&& value) override {
    CheckRoom();
    m_elements.push_back(std::move(value));
  }
  T& Peek() override {
    if (m_elements.empty()) throw EmptyException();
    return m_elements.front();
  }
  T Pop() override {
    if (m_elements.empty()) throw EmptyException();
    T value = std::move(m_elements.front());
    m_elements.pop_front();
    return value;
  }
  T PopIf(const std::function<bool(const T&)>& predicate) override {
    if (m_elements.empty()) throw EmptyException();
    if (!predicate(m_elements.front())) throw NoElementException();
    return Pop();
  }

 private:
  void CheckRoom() const {
    if (m_capacity && m_elements.size() >= m_capacity) throw FullException();
  }
  std::deque<T> m_elements;
  uint64_t m_capacity;
};

// A threshold value that turns a mark off.
constexpr uint64_t NO_MARK = ~uint64_t(0);

template <class T, class E>
class WaitableQueueBase : public IWaitableQueue<T> {
 public:
  // NotEmpty is ready exactly while elements are queued, NotFull while there
  // is room, HighMark from the moment the length reaches highMark until it
  // drops below it, LowMark from the moment it drops to lowMark until it
  // rises above it.
  explicit WaitableQueueBase(uint64_t capacity = 0, uint64_t lowMark = NO_MARK, uint64_t highMark = NO_MARK)
      : m_queue(capacity), m_lowMark(lowMark), m_highMark(highMark) {
    m_empty.Set();
    m_notFull.Set();
    if (m_lowMark != NO_MARK) m_low.Set();
    if (m_highMark == 0) m_high.Set();
  }

  uint64_t Capacity() const override { return m_queue.Capacity(); }
  uint64_t Length() const override { return m_queue.Length(); }
  void Push(const T& value) override {
    uint64_t before = m_queue.Length();
    m_queue.Push(value);
    AfterPush(before);
  }
  void Push(T&& value) override {
    uint64_t before = m_queue.Length();
    m_queue.Push(std::move(value));
    AfterPush(before);
  }
  T& Peek() override { return m_queue.Peek(); }
  T Pop() override {
    uint64_t before = m_queue.Length();
    T value = m_queue.Pop();
    AfterPop(before);
    return value;
  }
  T PopIf(const std::function<bool(const T&)>& predicate) override {
    uint64_t before = m_queue.Length();
    T value = m_queue.PopIf(predicate);
    AfterPop(before);
    return value;
  }

  waitable::Event& Empty() override { return m_empty; }
  waitable::Event& NotEmpty() override { return m_notEmpty; }
  waitable::Event& Full() override { return m_full; }
  waitable::Event& NotFull() override { return m_notFull; }
  waitable::Event& HighMark() override { return m_high; }
  waitable::Event& LowMark() override { return m_low; }

  uint64_t GetLowMark() const { return m_lowMark; }
  uint64_t GetHighMark() const { return m_highMark; }

 private:
  WaitableQueueBase(const WaitableQueueBase&) = delete;
  WaitableQueueBase& operator=(const WaitableQueueBase&) = delete;

  void AfterPush(uint64_t before) {
    uint64_t now = m_queue.Length();
    if (before == 0) {
      m_empty.Unset();
      m_notEmpty.Set();
    }
    if (m_queue.Capacity() && now >= m_queue.Capacity()) {
      m_full.Set();
      m_notFull.Unset();
    }
    UpdateMarks(before, now);
  }

  void AfterPop(uint64_t before) {
    uint64_t now = m_queue.Length();
    if (m_queue.Capacity() && before == m_queue.Capacity()) {
      m_notFull.Set();
      m_full.Unset();
    }
    if (now == 0) {
      m_notEmpty.Unset();
      m_empty.Set();
    }
    UpdateMarks(before, now);
  }

  void UpdateMarks(uint64_t before, uint64_t now) {
    if (m_highMark != NO_MARK) {
      if (before < m_highMark && now >= m_highMark) m_high.Set();
      if (before >= m_highMark && now < m_highMark) m_high.Unset();
    }
    if (m_lowMark != NO_MARK) {
      if (before > m_lowMark && now <= m_lowMark) m_low.Set();
      if (before <= m_lowMark && now > m_lowMark) m_low.Unset();
    }
  }

  Queue<T> m_queue;
  E m_empty, m_notEmpty, m_full, m_notFull, m_low, m_high;
  uint64_t m_lowMark;
  uint64_t m_highMark;
};

template <class T, class E = waitable::FastEvent>
class WaitableQueue : public WaitableQueueBase<T, E> {
 public:
  explicit WaitableQueue(uint64_t capacity = 0, uint64_t lowMark = NO_MARK, uint64_t highMark = NO_MARK)
      : WaitableQueueBase<T, E>(capacity, lowMark, highMark) {}
};

}  // namespace set
