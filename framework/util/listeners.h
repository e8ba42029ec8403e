// A list of listeners that one of them may leave, or another join, while
// they are being told something. Delivery walks the list by index up to the
// count it began with: a listener that leaves meanwhile leaves a hole that is
// closed once the outermost delivery ends, one that joins hears the next.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace util {

template <typename T>
class Listeners {
 public:
  Listeners() = default;

  void Add(T* listener) { m_list.push_back(listener); }

  // Takes out every entry of listener.
  void Remove(T* listener) {
    if (m_delivering) {
      for (T*& l : m_list)
        if (l == listener) {
          l = nullptr;
          m_compact = true;
        }
    } else {
      m_list.erase(std::remove(m_list.begin(), m_list.end(), listener), m_list.end());
    }
  }

  // Calls tell(listener) for each listener present when it began and still
  // present when its turn comes, until one call returns false.
  template <typename F>
  void Deliver(F&& tell) {
    struct Depth {
      Listeners* self;
      ~Depth() {
        if (--self->m_delivering == 0 && self->m_compact) {
          self->m_list.erase(std::remove(self->m_list.begin(), self->m_list.end(), nullptr), self->m_list.end());
          self->m_compact = false;
        }
      }
    } depth{this};
    ++m_delivering;
    const size_t n = m_list.size();
    for (size_t i = 0; i < n; ++i) {
      T* listener = m_list[i];
      if (listener && !tell(*listener)) break;
    }
  }

 private:
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  std::vector<T*> m_list;
  int m_delivering = 0;
  bool m_compact = false;
};

}  // namespace util
