// The session handshake fed arbitrary viewer bytes: it must end in a result
// (never an exception out of the loop, never a wait that does not end), and
// what it sends must be a well-formed response.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "framework/dispatch/dispatch.h"
#include "framework/dispatch/registration.h"
#include "framework/stream/fdstream.h"
#include "server/handshake/initservice.h"
#include "server/handshake/protocol.h"

namespace vp = zelutils::vantlemux::protocol;
using zelutils::server::xdamage::Config;
using zelutils::server::xdamage::InitService;

namespace {

uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void CheckResponse(const std::vector<uint8_t>& sent) {
  if (sent.empty()) return;
  if (sent.size() < vp::RESPONSE_HEADER_SIZE) abort();
  if (Get32(sent.data()) != vp::PROTOCOL_ID) abort();
  if (uint64_t(Get32(sent.data() + 12)) + vp::RESPONSE_HEADER_SIZE != sent.size()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The body parser alone, the first four bytes giving the request count.
  if (size >= 4) {
    std::vector<vp::ServiceRequest> requests;
    vp::DecodeRequestBody(buffer::Buffer(data + 4, size - 4), Get32(data), requests);
  }

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  size_t at = 0;
  while (at < size) {
    ssize_t n = send(sv[1], data + at, size - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += size_t(n);
  }
  shutdown(sv[1], SHUT_WR);
  Config config;
  config.audio = data && size > 0 && (data[size - 1] & 1);
  int result = InitService::RESULT_PENDING;
  {
    dispatch::QExecutorDispatcher d;
    d.SetInit([&] {
      stream::posix::fd::Stream serverEnd(sv[0]);
      InitService init(serverEnd, config);
      waitable::Timer guard;
      guard.SetDelay(2000000000ull);
      dispatch::Registration stop, done;
      stop.Add(guard, [] { dispatch::DispatcherBase::Get()->Exit(); });
      done.AddOnce(init, [] { dispatch::DispatcherBase::Get()->Exit(); });
      dispatch::DispatcherBase::Get()->Dispatch();
      result = init.GetResult();
    });
    d.Dispatch();
  }
  if (result == InitService::RESULT_PENDING) abort();  // stuck: the input was all there
  std::vector<uint8_t> sent;
  uint8_t buf[8192];
  ssize_t n;
  while ((n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) sent.insert(sent.end(), buf, buf + n);
  if (result != InitService::RESULT_OK && result != InitService::RESULT_CONNECTION_FAILED && !sent.empty()) abort();
  if (result == InitService::RESULT_OK) CheckResponse(sent);
  close(sv[0]);
  close(sv[1]);
  return 0;
}
