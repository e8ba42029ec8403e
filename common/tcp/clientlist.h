// The connections of a stand-alone server: each client stays until the
// waitable it names becomes ready (its input ended), then it is destroyed and
// the others go on.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "framework/dispatch/registration.h"
#include "framework/waitable/waitable.h"

namespace common {
namespace tcp {

template <class Client>
class ClientList {
 public:
  ClientList() = default;
  ~ClientList() { Clear(); }

  // Keeps the client until ended is ready. Throws exception::RCException,
  // the client gone, when the loop cannot wait for it.
  Client& Add(std::unique_ptr<Client> client, waitable::IWaitable& ended) {
    std::unique_ptr<Entry> entry(new Entry);
    entry->client = std::move(client);
    Entry* e = entry.get();
    entry->ended.Add(ended, [this, e] { Drop(e); });
    m_entries.push_back(std::move(entry));
    return *e->client;
  }
  size_t Size() const { return m_entries.size(); }
  // Destroys every client, in the order they came.
  void Clear() {
    for (auto& entry : m_entries) {
      entry->ended.Remove();
      entry->client.reset();
    }
    m_entries.clear();
  }

 private:
  ClientList(const ClientList&) = delete;
  ClientList& operator=(const ClientList&) = delete;

  struct Entry {
    std::unique_ptr<Client> client;
    dispatch::Registration ended;
  };

  // Runs as the action of the entry's own registration, which may go.
  void Drop(Entry* e) {
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
      if (it->get() != e) continue;
      m_entries.erase(it);
      return;
    }
  }

  std::vector<std::unique_ptr<Entry>> m_entries;
};

}  // namespace tcp
}  // namespace common
