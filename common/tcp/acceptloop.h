// A listening TCP port whose connections are handed out as the loop finds
// them, for the stand-alone servers. A failed accept (no descriptor left, a
// peer that reset before it was taken) pauses accepting for a moment instead
// of finding the listening socket ready again at once, and the listener goes
// on after it.
#pragma once

#include <cstdint>
#include <functional>

#include "framework/dispatch/registration.h"
#include "framework/network/connection.h"
#include "framework/waitable/waitable.h"

namespace common {
namespace tcp {

class AcceptLoop {
 public:
  // Takes each accepted connection, its socket made non-blocking.
  typedef std::function<void(network::Connection&&)> Handler;

  constexpr static uint64_t PAUSE_NS = 100000000ull;  // after a failed accept

  // Listens on all IPv4 interfaces at port (0: one the system picks) and
  // starts accepting. category names the owner in the log.
  AcceptLoop(unsigned short port, unsigned long backlog, Handler handler, const char* category);
  // On a listening socket of the owner's (another address, such as loopback).
  AcceptLoop(network::Listener&& listener, Handler handler, const char* category);

  uint16_t GetPort() const;
  bool IsPaused() const { return m_resume.Present(); }

 private:
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;
  void OnAccept();

  network::Acceptor m_acceptor;
  Handler m_handler;
  const char* m_category;
  waitable::Timer m_pause;
  dispatch::Registration m_accept;
  dispatch::Registration m_resume;
};

}  // namespace tcp
}  // namespace common
