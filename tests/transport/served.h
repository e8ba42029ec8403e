// The server's side of the transport tests: a stack's listener on the test's
// loop that takes connections one after another, and the viewer in a thread
// of its own. Both end with their scope (the viewer is asked to stop and
// joined, then the registrations go), so a failed wait leaves neither a
// thread nor a registration behind.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "framework/dispatch/registration.h"
#include "framework/waitable/waitable.h"
#include "tests/kit/transport_client.h"
#include "tests/tools/echoservice.h"
#include "transport/listener.h"

namespace kit {

inline void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Runs body in a thread at once; the destructor asks it to stop and joins it.
// A body that waits for the server polls Stopping() (WaitUntil does).
class PeerThread {
 public:
  explicit PeerThread(std::function<void(PeerThread&)> body)
      : m_thread([this, body] {
          body(*this);
          m_done = true;
        }) {}
  ~PeerThread() {
    m_stopping = true;
    m_thread.join();
  }
  bool Done() const { return m_done; }
  bool Stopping() const { return m_stopping; }
  // Sleeps in short steps until pred() holds; false when the owner stops
  // first or timeoutMs passes.
  bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 20000) {
    for (int waited = 0; !pred(); waited += 2) {
      if (m_stopping || waited >= timeoutMs) return false;
      SleepMs(2);
    }
    return true;
  }

 private:
  PeerThread(const PeerThread&) = delete;
  PeerThread& operator=(const PeerThread&) = delete;
  std::atomic<bool> m_done{false};
  std::atomic<bool> m_stopping{false};
  std::thread m_thread;
};

// Takes connections from a listener one after the other, on the loop. Each
// goes to onConnection and is kept until the end; each failed one is named
// in Failures() (as the echo service names them).
class Accepting {
 public:
  explicit Accepting(transport::ListenerBase& listener,
                     std::function<void(transport::Connection&)> onConnection = nullptr)
      : m_listener(listener), m_onConnection(std::move(onConnection)) {
    Arm();
  }
  ~Accepting() {
    m_ready.Remove();
    m_registrations.clear();
    m_connections.clear();
    m_pAcceptor.reset();
  }

  // The acceptor waiting for the next connection.
  transport::Acceptor& Pending() { return *m_pAcceptor; }
  std::vector<std::unique_ptr<transport::Connection>>& Connections() { return m_connections; }
  size_t Accepted() const { return m_connections.size(); }
  const std::vector<std::string>& Failures() const { return m_failures; }
  // A registration that goes before the connections do.
  dispatch::Registration& NewRegistration() {
    m_registrations.emplace_back();
    return m_registrations.back();
  }

 private:
  Accepting(const Accepting&) = delete;
  Accepting& operator=(const Accepting&) = delete;

  void Arm() {
    m_pAcceptor.reset(new transport::Acceptor(m_listener));
    m_ready.Add(*m_pAcceptor, [this] { OnReady(); });
  }
  void OnReady() {
    m_ready.Remove();
    std::unique_ptr<transport::Acceptor> acceptor = std::move(m_pAcceptor);
    transport::Connection* c = nullptr;
    try {
      m_connections.emplace_back(new transport::Connection(std::move(*acceptor)));
      c = m_connections.back().get();
    } catch (...) {
      m_failures.push_back(tools::FailureName(std::current_exception()));
    }
    acceptor.reset();
    Arm();
    if (c && m_onConnection) m_onConnection(*c);
  }

  transport::ListenerBase& m_listener;
  std::function<void(transport::Connection&)> m_onConnection;
  std::unique_ptr<transport::Acceptor> m_pAcceptor;
  dispatch::Registration m_ready;
  std::vector<std::unique_ptr<transport::Connection>> m_connections;
  std::deque<dispatch::Registration> m_registrations;
  std::vector<std::string> m_failures;
};

// The reading side of a TLS record read in pieces: one byte per readiness
// until expected has arrived, the stream ready again after every byte but
// the last (OpenSSL still holds the rest); then stage 100.
inline void ReadBytewise(stream::IWaitableInputStream& input, dispatch::Registration& wait, const std::string& expected,
                         std::atomic<int>& stage) {
  auto got = std::make_shared<std::string>();
  wait.Add(input, [&input, got, expected, &wait, &stage] {
    char b;
    buffer::VarBuffer one(&b, 0, 1);
    try {
      input.Read(one);
    } catch (const stream::WouldBlockException&) {
      return;
    }
    *got += b;
    bool ready = waitable::WaitFor(input, false);
    if (got->size() < expected.size()) {
      EXPECT_TRUE(ready) << "after byte " << got->size();
      return;
    }
    EXPECT_FALSE(ready);
    EXPECT_EQ(expected, *got);
    wait.Remove();
    stage = 100;
  });
}

// The bytes of a stalled-reader test: a pattern in which a lost, doubled or
// reordered block shows.
inline std::vector<uint8_t> StallPattern(size_t n) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i * 7 + (i >> 11));
  return data;
}

// The writer's end in a stalled-reader test: stage 50. The viewer, on its own
// thread, may have taken the last bytes and ended the test already: the
// writer marks its end without undoing that.
inline void MarkWriterDone(std::atomic<int>& stage) {
  int before = 0;
  stage.compare_exchange_strong(before, 50);
}

// The viewer of a stalled-reader test: reads nothing for half a second, then
// expects exactly data, and ends the test (stage 100).
inline void ReadAllAfterAStall(TransportClient& c, const std::vector<uint8_t>& data, std::atomic<int>& stage) {
  SleepMs(500);
  std::vector<uint8_t> got(data.size());
  ASSERT_TRUE(c.ReadExact(got.data(), got.size(), 15000));
  EXPECT_TRUE(got == data);
  stage = 100;
}

}  // namespace kit
