/*
 * Builds handshake requests, sends them and parses the server's response, over a socket or a byte
 * link. BuildRequest serializes the services and puts a header in front; both Handshake overloads
 * send that and then read through ReadExactResponse, which differs between them only in the read
 * function it is given. That loop stops at the last byte of the response, so channel data right
 * behind it stays in the transport for the next reader.
 */
#include "tests/kit/handshake.h"

#include "tests/kit/channels.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>

namespace kit {
namespace handshake {

namespace {

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int LeftMs(std::chrono::steady_clock::time_point deadline) {
  long ms =
      long(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
  // Never returns a negative number, which poll would take as waiting without limit. Zero still
  // lets a ready descriptor be used.
  return ms < 0 ? 0 : int(ms);
}

}  // namespace

Revision DisplayRevision(uint32_t capability) {
  Revision r;
  r.revision = 1;
  Put32(r.data, capability);
  return r;
}

std::vector<uint8_t> BuildHeader(uint32_t length, uint32_t count, const RequestOptions& options) {
  std::vector<uint8_t> out;
  Put32(out, options.protocolId);
  Put16(out, options.version);
  Put16(out, options.reserved);
  // An override replaces the computed value in the header only; the body stays as built, so a test
  // can make the two disagree.
  Put32(out, options.length.value_or(length));
  Put32(out, options.count.value_or(count));
  return out;
}

std::vector<uint8_t> BuildRequest(const std::vector<Service>& services, const RequestOptions& options) {
  // Body: per service u16 id, u32 revision count, then per revision u32
  // number, u32 length and the data.
  std::vector<uint8_t> body;
  for (const Service& s : services) {
    Put16(body, s.id);
    Put32(body, uint32_t(s.revisions.size()));
    for (const Revision& r : s.revisions) {
      Put32(body, r.revision);
      Put32(body, uint32_t(r.data.size()));
      body.insert(body.end(), r.data.begin(), r.data.end());
    }
  }
  // The body is built first because the header carries its size.
  std::vector<uint8_t> out = BuildHeader(uint32_t(body.size()), uint32_t(services.size()), options);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

size_t ParseResponse(const std::vector<uint8_t>& bytes, Response& out, std::string* error) {
  auto fail = [&](const char* why) -> size_t {
    if (error) *error = why;
    return 0;
  };
  if (bytes.size() < 20) return fail("short header");
  const uint8_t* p = bytes.data();
  // Clears records left from an earlier parse. After a later failure out holds whatever was read
  // up to that point.
  out = Response();
  out.protocolId = Get32(p);
  out.version = Get16(p + 4);
  out.reserved16 = Get16(p + 6);
  out.reserved32 = Get32(p + 8);
  out.length = Get32(p + 12);
  out.count = Get32(p + 16);
  if (bytes.size() - 20 < out.length) return fail("short body");
  // Records: u16 id, u32 status, u32 revision, u32 length, data.
  size_t at = 20, end = 20 + size_t(out.length);
  for (uint32_t i = 0; i < out.count; ++i) {
    // A record's fixed part is 2 + 4 + 4 + 4 = 14 bytes. Since at never passes end, the
    // subtraction cannot wrap, and a false count stops here instead of reading on.
    if (end - at < 14) return fail("record beyond the body");
    Record r;
    r.id = Get16(p + at);
    r.status = Get32(p + at + 2);
    r.revision.revision = Get32(p + at + 6);
    uint32_t len = Get32(p + at + 10);
    at += 14;
    if (end - at < len) return fail("record data beyond the body");
    r.revision.data.assign(p + at, p + at + len);
    at += len;
    out.records.push_back(r);
  }
  // Both length and count must agree with the records: spare bytes inside the body are an error,
  // while bytes after it are left to the caller.
  if (at != end) return fail("body longer than its records");
  return end;
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t at = 0;
  while (at < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and MSG_DONTWAIT leaves
    // all waiting to the poll below, which keeps to the deadline.
    ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      at += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, LeftMs(deadline)) <= 0) return false;
  }
  return true;
}

namespace {

// Reads exactly the header, then exactly the body: what follows belongs to
// the channels and stays unread. readSome reads up to ask bytes within
// leftMs: the count, 0 to try again, -1 when nothing more can come.
bool ReadExactResponse(const std::function<long(uint8_t*, size_t, int)>& readSome, Response& out, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<uint8_t> got;
  // Starts with the 20-byte header as the goal and grows once the body length is known.
  size_t want = 20;
  while (got.size() < want) {
    uint8_t buf[4096];
    // Never asks for more than is still wanted, since bytes taken beyond the response would be
    // lost to the channels.
    size_t ask = want - got.size() < sizeof buf ? want - got.size() : sizeof buf;
    long n = readSome(buf, ask, LeftMs(deadline));
    if (n < 0) return false;
    got.insert(got.end(), buf, buf + n);
    // The body length is at offset 12: a value of 30 raises the goal to 50. With an empty body it
    // stays at 20 and the loop ends.
    if (got.size() == 20 && want == 20) want = 20 + size_t(Get32(got.data() + 12));
  }
  return ParseResponse(got, out) > 0;
}

}  // namespace

bool ReadResponse(int fd, Response& out, int timeoutMs) {
  return ReadExactResponse(
      [fd](uint8_t* buf, size_t ask, int leftMs) -> long {
        pollfd p{fd, POLLIN, 0};
        // A time-out ends the whole read, because leftMs is already all that remains until the
        // deadline.
        if (poll(&p, 1, leftMs) <= 0) return -1;
        ssize_t n = recv(fd, buf, ask, MSG_DONTWAIT);
        if (n > 0) return long(n);
        // Readiness can prove false or a signal can interrupt; 0 makes the loop try again with the
        // time left.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
        return -1;
      },
      out, timeoutMs);
}

bool Handshake(int fd, const std::vector<Service>& services, Response& out, int timeoutMs) {
  // Sending and reading each get the full timeoutMs, so the exchange can take up to twice that.
  return SendAll(fd, BuildRequest(services), timeoutMs) && ReadResponse(fd, out, timeoutMs);
}

bool Handshake(const Link& link, const std::vector<Service>& services, Response& out, int timeoutMs) {
  std::vector<uint8_t> request = BuildRequest(services);
  if (!link.write(request.data(), request.size())) return false;
  return ReadExactResponse(
      [&link](uint8_t* buf, size_t ask, int leftMs) -> long {
        long n = link.read(buf, ask, leftMs);
        // Unlike on the descriptor, a count of 0 ends the read here and is not tried again.
        return n > 0 ? n : -1;
      },
      out, timeoutMs);
}

}  // namespace handshake
}  // namespace kit
