// The session handshake over a socket pair, the viewer's side spoken by the
// test kit: exact response records, statuses, failures that end only the
// handshake, and input that arrives in pieces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/dispatch/dispatch.h"
#include "framework/stream/fdstream.h"
#include "runtime/qel.h"
#include "server/handshake/initservice.h"
#include "tests/kit/handshake.h"
#include "tests/kit/loop.h"
#include "tests/support/logcapture.h"

namespace hs = kit::handshake;
using zelutils::server::xdamage::Config;
using zelutils::server::xdamage::InitService;

namespace {

// Drives InitService over a socket pair: the test writes request bytes to sv[1], the service reads
// them from sv[0] inside a loop, and its result, configuration and response bytes are compared
// with the expected ones. RunHandshake does this for one exchange and returns an Outcome; two
// tests build their own socket pair because they close the viewer's end early or control the
// clock. In an Outcome, required[i] belongs to service id 100 + i for i from 0 to 6, and
// required[7] to id 200.
struct Outcome {
  int result = -100;
  std::vector<uint8_t> sent;  // what the server wrote to the viewer
  Config config;
  std::vector<bool> required;  // IsServiceRequired(100..106), then (200)
};

// Runs one handshake: the viewer's chunks are written one per loop pass,
// then the viewer end is closed for writing when closeAfter is set. What the
// handshake left unread on the server's end goes to leftover.
Outcome RunHandshake(const Config& config, const std::vector<std::vector<uint8_t>>& chunks, bool closeAfter = false,
                     std::vector<uint8_t>* leftover = nullptr) {
  Outcome out;
  int sv[2];
  // Both ends are non-blocking, so a read with nothing waiting returns at once instead of stopping
  // the loop's only thread.
  EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv));
  kit::RunInLoop([&] {
    // The stream and the service live inside the loop callback and go in reverse order: the
    // service first, then the stream it refers to.
    stream::posix::fd::Stream serverEnd(sv[0]);
    InitService init(serverEnd, config);
    for (const std::vector<uint8_t>& c : chunks) {
      EXPECT_TRUE(hs::SendAll(sv[1], c));
      // One loop pass between chunks lets the service read each piece before the next arrives;
      // without it the pieces could merge into one read.
      kit::Pass(0);
    }
    // Only the writing direction is closed, so a response could still be received and would show
    // up in sent.
    if (closeAfter) shutdown(sv[1], SHUT_WR);
    EXPECT_TRUE(kit::RunUntil([&] { return init.IsComplete(); })) << "handshake did not complete";
    out.result = init.GetResult();
    out.config = init.GetConfig();
    for (unsigned short id = 100; id <= 106; ++id) out.required.push_back(init.IsServiceRequired(id));
    out.required.push_back(init.IsServiceRequired(200));
  });
  // The response is collected after the loop has ended. Reading stops when recv returns -1 because
  // nothing is waiting, or 0 at the end of the stream.
  uint8_t buf[8192];
  ssize_t n;
  while ((n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) out.sent.insert(out.sent.end(), buf, buf + n);
  // This reads from the server's own end and so finds exactly what the handshake did not take. The
  // descriptor is used after the stream object has gone and is closed only below.
  while (leftover && (n = recv(sv[0], buf, sizeof buf, MSG_DONTWAIT)) > 0)
    leftover->insert(leftover->end(), buf, buf + n);
  close(sv[0]);
  close(sv[1]);
  return out;
}

hs::Revision Rev(uint32_t number, std::vector<uint8_t> data = {}) {
  hs::Revision r;
  r.revision = number;
  r.data = std::move(data);
  return r;
}

// Refused services are written with id and status alone, such as Rec(104, 2), which leaves the
// revision at its default.
hs::Record Rec(uint16_t id, uint32_t status, hs::Revision r = hs::Revision()) {
  hs::Record rec;
  rec.id = id;
  rec.status = status;
  rec.revision = std::move(r);
  return rec;
}

// One row of the exchange table. configure and check may be null and are then skipped; records
// must match in order and number, while logs are texts to be found somewhere in the captured log.
struct Case {
  const char* name;
  std::function<void(Config&)> configure;
  std::vector<uint8_t> request;
  int result;
  std::vector<hs::Record> records;  // expected when result is 0
  std::vector<const char*> logs;    // texts expected in the log
  std::function<void(const Outcome&)> check;
};

// Meant for n up to the size of v; a larger n would add zero bytes instead of cutting.
std::vector<uint8_t> Cut(std::vector<uint8_t> v, size_t n) {
  v.resize(n);
  return v;
}

TEST(InitServiceTest, ExchangeTable) {
  kit::LogCapture log;
  const uint32_t vpx = 0x10;
  // Fills the body to exactly 65536 bytes: 6 for the service id and revision count, 8 for the
  // revision number and data length, and 65522 of data.
  std::vector<uint8_t> bigData(65536 - 6 - 8, 0xA5);
  // The rows use status 0 for accepted, 2 for a service that is off or unknown, and 4 for a
  // display revision that does not fit. Each display revision offered gets its own record and the
  // last one decides whether the display runs: 2 then 1 runs, 1 then 2 does not. The other
  // services get one record however many revisions they offer.
  const Case cases[] = {
      {"display, keyboard and pointer accepted, revisions echoed", nullptr,
       hs::BuildRequest({{hs::SVC_ZEL, {hs::DisplayRevision(vpx)}},
                         {hs::SVC_KEYBOARD, {Rev(7, {1, 2})}},
                         {hs::SVC_POINTER, {Rev(3, {9, 8, 7}), Rev(4)}}}),
       0,
       {Rec(100, 0, hs::DisplayRevision(vpx)), Rec(101, 0, Rev(7, {1, 2})), Rec(102, 0, Rev(3, {9, 8, 7}))},
       {},
       [](const Outcome& o) {
         hs::Response r;
         ASSERT_GT(hs::ParseResponse(o.sent, r), 0u);
         // Each record has 14 fixed bytes, and the echoed data are 4, 2 and 3 bytes long: 42 + 9 =
         // 51.
         EXPECT_EQ(3u * 14 + 4 + 2 + 3, r.length);
         EXPECT_EQ(0x10u, o.config.server.pipelineFlags & 0x10u);
       }},
      {"capability 0 clears vp8", nullptr, hs::BuildRequest({{hs::SVC_ZEL, {hs::DisplayRevision(0)}}}), 0,
       {Rec(100, 0, hs::DisplayRevision(0))},
       {"I zelutils.server\tVPX service disabled"},
       [](const Outcome& o) {
         // Only bit 0x10 may change, so 0x8005F must become 0x8004F.
         EXPECT_EQ(0x8005Fu & ~0x10u, o.config.server.pipelineFlags);
         EXPECT_TRUE(o.required[0]);
       }},
      {"display revisions 2 then 1: the display runs", nullptr,
       hs::BuildRequest({{hs::SVC_ZEL, {Rev(2, {0, 0, 0, 0}), hs::DisplayRevision(vpx)}}}), 0,
       {Rec(100, 4), Rec(100, 0, hs::DisplayRevision(vpx))}, {},
       [](const Outcome& o) { EXPECT_TRUE(o.required[0]); }},
      {"display revisions 1 then 2: the display does not run", nullptr,
       hs::BuildRequest({{hs::SVC_ZEL, {hs::DisplayRevision(vpx), Rev(2)}}}), 0,
       {Rec(100, 0, hs::DisplayRevision(vpx)), Rec(100, 4)}, {},
       [](const Outcome& o) { EXPECT_FALSE(o.required[0]); }},
      {"display revision 1 of the wrong size", nullptr, hs::BuildRequest({{hs::SVC_ZEL, {Rev(1, {0x10, 0})}}}), 0,
       {Rec(100, 4)}, {}, [](const Outcome& o) { EXPECT_FALSE(o.required[0]); }},
      {"display with no revision gets no record and still runs", nullptr, hs::BuildRequest({{hs::SVC_ZEL, {}}}), 0,
       {}, {}, [](const Outcome& o) { EXPECT_TRUE(o.required[0]); }},
      {"audio off is not available", nullptr, hs::BuildRequest({{hs::SVC_AUDIO, {Rev(1, {5})}}}), 0,
       {Rec(104, 2)}, {}, [](const Outcome& o) { EXPECT_FALSE(o.required[4]); }},
      {"audio on echoes the first revision", [](Config& c) { c.audio = 1; },
       hs::BuildRequest({{hs::SVC_AUDIO, {Rev(3, {5}), Rev(4, {6})}}}), 0, {Rec(104, 0, Rev(3, {5}))}, {},
       [](const Outcome& o) { EXPECT_TRUE(o.required[4]); }},
      {"keyboard without revision gets the empty one", nullptr, hs::BuildRequest({{hs::SVC_KEYBOARD, {}}}), 0,
       {Rec(101, 0)}, {}, nullptr},
      {"switched-off services refused", [](Config& c) { c.keyboard = 0; c.pointer = 0; c.clipboard = 0; },
       hs::BuildRequest({{hs::SVC_KEYBOARD, {Rev(1)}}, {hs::SVC_POINTER, {Rev(1)}}, {hs::SVC_CLIPBOARD, {Rev(1)}},
                         {hs::SVC_USB, {Rev(1)}}}),
       0, {Rec(101, 2), Rec(102, 2), Rec(103, 2), Rec(106, 2)}, {},
       [](const Outcome& o) {
         // Index i stands for service id 100 + i, so 1 to 3 are keyboard, pointer and clipboard,
         // and 6 is USB.
         for (int i = 1; i <= 3; ++i) EXPECT_FALSE(o.required[size_t(i)]);
         EXPECT_FALSE(o.required[6]);
       }},
      {"unrequested services keep the configuration's word", [](Config& c) { c.usb = 1; },
       hs::BuildRequest({}), 0, {}, {},
       [](const Outcome& o) {
         // In order of id: 100 to 103 are on, audio (104) and multi-monitor (105) are off, USB
         // (106) is on through configure, and the unknown id 200 is off.
         const bool expected[] = {true, true, true, true, false, false, true, false};
         for (size_t i = 0; i < 8; ++i) EXPECT_EQ(expected[i], bool(o.required[i])) << i;
       }},
      {"multi-monitor prefers revision 1", nullptr,
       hs::BuildRequest({{hs::SVC_MULTIMONITOR, {Rev(3, {3}), Rev(1, {1}), Rev(2)}}}), 0,
       {Rec(105, 0, Rev(1, {1}))}, {}, [](const Outcome& o) { EXPECT_TRUE(o.required[5]); }},
      {"multi-monitor falls back to the first", nullptr,
       hs::BuildRequest({{hs::SVC_MULTIMONITOR, {Rev(3, {3}), Rev(2)}}}), 0, {Rec(105, 0, Rev(3, {3}))}, {},
       nullptr},
      {"unknown id 200", nullptr, hs::BuildRequest({{200, {Rev(1, {1, 2, 3})}}}), 0, {Rec(200, 2)},
       {"I zelutils.server.xdamage.VantleClientServices\tUnknown service requested, ID: 200"},
       [](const Outcome& o) { EXPECT_FALSE(o.required[7]); }},
      {"body of 65536 bytes accepted", nullptr, hs::BuildRequest({{hs::SVC_KEYBOARD, {Rev(9, bigData)}}}), 0,
       {Rec(101, 0, Rev(9, bigData))}, {"header.length 65536"}, nullptr},
      {"empty body completes at once", nullptr, hs::BuildRequest({}), 0, {}, {}, nullptr},
      {"body of 65537 bytes refused", nullptr, hs::BuildHeader(65537, 1), InitService::RESULT_PROTOCOL_ERROR, {},
       {"E \tProtocol error: init service header length 65537",
        "V zelutils.server.xdamage.InitService.OnHeader\theader_length >= Max: header.length 65537 Max 65536"},
       nullptr},
      {"wrong magic", nullptr, [] {
         hs::RequestOptions o;
         // One more than the right id, 0x4D746E56; the log line shows the same number in decimal,
         // 1299476055.
         o.protocolId = 0x4D746E57;
         return hs::BuildRequest({{hs::SVC_KEYBOARD, {}}}, o);
       }(),
       InitService::RESULT_UNRECOGNISED_PROTOCOL, {},
       {"E zelutils.server.xdamage\tUnrecognised protocol - received protocol ID: 1299476055"}, nullptr},
      {"wrong version", nullptr, [] {
         hs::RequestOptions o;
         o.version = 2;
         return hs::BuildRequest({}, o);
       }(),
       InitService::RESULT_VERSION_MISMATCH, {},
       {"E zelutils.server.xdamage\tRequest protocol version mismatch - received: 2, we are version: 1"}, nullptr},
      {"body shorter than its requests", nullptr, [] {
         hs::RequestOptions o;
         // The header claims two services while the body holds one, so a second one would have to
         // be read past the end.
         o.count = 2;
         return hs::BuildRequest({{hs::SVC_KEYBOARD, {Rev(1)}}}, o);
       }(),
       InitService::RESULT_PROTOCOL_ERROR, {}, {}, nullptr},
      {"request count near 2^32", nullptr, [] {
         hs::RequestOptions o;
         // Claims 4294967295 services with only one in the body, and must end in the same error as
         // a count that is wrong by one.
         o.count = 0xFFFFFFFFu;
         return hs::BuildRequest({{hs::SVC_KEYBOARD, {}}}, o);
       }(),
       InitService::RESULT_PROTOCOL_ERROR, {}, {}, nullptr},
      {"revision data beyond the body", nullptr, [] {
         std::vector<uint8_t> r = hs::BuildRequest({{hs::SVC_KEYBOARD, {Rev(1, {1, 2})}}});
         // Offset 26 is the 16-byte header, then 2 bytes of id, 4 of revision count and 4 of
         // revision number. The changed length claims far more than the 2 data bytes present.
         r[16 + 10] = 0xFF;  // the revision's length field
         return r;
       }(),
       InitService::RESULT_PROTOCOL_ERROR, {}, {}, nullptr},
      {"revision count beyond the body", nullptr, [] {
         std::vector<uint8_t> r = hs::BuildRequest({{hs::SVC_KEYBOARD, {Rev(1)}}});
         // The revision count follows the 16-byte header and the 2-byte id. Setting its four bytes
         // to 0xFF makes it 4294967295.
         r[16 + 2] = 0xFF, r[16 + 3] = 0xFF, r[16 + 4] = 0xFF, r[16 + 5] = 0xFF;
         return r;
       }(),
       InitService::RESULT_PROTOCOL_ERROR, {}, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    if (c.configure) c.configure(config);
    Outcome o = RunHandshake(config, {c.request});
    EXPECT_EQ(c.result, o.result);
    // Taken in every pass, ahead of the early continue, since failed handshakes have expected log
    // texts as well.
    std::string logged = log.Take();
    for (const char* text : c.logs) EXPECT_NE(std::string::npos, logged.find(text)) << text << "\n" << logged;
    if (c.result != 0) {
      EXPECT_TRUE(o.sent.empty()) << "a failed handshake sends nothing";
      continue;
    }
    hs::Response r;
    std::string why;
    // Comparing with the full size of sent also rules out stray bytes after the response.
    ASSERT_EQ(o.sent.size(), hs::ParseResponse(o.sent, r, &why)) << why;
    EXPECT_EQ(0x4D746E56u, r.protocolId);
    EXPECT_EQ(1u, r.version);
    EXPECT_EQ(0u, r.reserved16);
    EXPECT_EQ(0u, r.reserved32);
    // The count field and the parsed records are compared separately, so a header that disagrees
    // with its records is noticed.
    EXPECT_EQ(c.records.size(), r.count);
    EXPECT_EQ(c.records, r.records);
    if (c.check) c.check(o);
  }
}

TEST(InitServiceTest, PiecesAndEndsOfStream) {
  const std::vector<uint8_t> request =
      hs::BuildRequest({{hs::SVC_ZEL, {hs::DisplayRevision(0x10)}}, {hs::SVC_POINTER, {Rev(2, {4})}}});
  struct PieceCase {
    const char* name;
    std::vector<std::vector<uint8_t>> chunks;
    bool closeAfter;
    int result;
  };
  // Five bytes end inside the 16-byte header, so the service has to keep a partial header between
  // two reads.
  std::vector<uint8_t> head(request.begin(), request.begin() + 5), rest(request.begin() + 5, request.end());
  // Sixteen bytes end exactly where the header does, so the body starts with a new read.
  std::vector<uint8_t> header(request.begin(), request.begin() + 16), body(request.begin() + 16, request.end());
  std::vector<std::vector<uint8_t>> bytewise;
  for (uint8_t b : request) bytewise.push_back({b});
  // Cut at 10 bytes, the stream ends inside the header; cut at 20, it ends 4 bytes into the body.
  // Both need closeAfter, since without the end of the stream the service would go on waiting.
  const PieceCase cases[] = {
      {"header split across writes", {head, rest}, false, 0},
      {"header and body apart", {header, body}, false, 0},
      {"one byte per pass", bytewise, false, 0},
      {"header cut off after 10 bytes", {Cut(request, 10)}, true, InitService::RESULT_CONNECTION_FAILED},
      {"body cut off", {Cut(request, 20)}, true, InitService::RESULT_CONNECTION_FAILED},
      {"closed before anything", {}, true, InitService::RESULT_CONNECTION_FAILED},
  };
  for (const PieceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunHandshake(Config(), c.chunks, c.closeAfter);
    EXPECT_EQ(c.result, o.result);
    if (c.result == 0) {
      hs::Response r;
      ASSERT_EQ(o.sent.size(), hs::ParseResponse(o.sent, r));
      // Stops the test if there are fewer than two records, because records[1] is read next.
      ASSERT_EQ(2u, r.records.size());
      EXPECT_EQ(Rec(102, 0, Rev(2, {4})), r.records[1]);
    } else {
      EXPECT_TRUE(o.sent.empty());
    }
  }
}

TEST(InitServiceTest, ViewerGoneBeforeTheResponseFailsOnlyTheHandshake) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv));
  std::vector<uint8_t> request = hs::BuildRequest({{hs::SVC_KEYBOARD, {Rev(1)}}});
  ASSERT_TRUE(hs::SendAll(sv[1], request));
  // Bytes already sent stay readable after this close, so the service can still take in the whole
  // request and fails only when it turns to its response.
  close(sv[1]);
  // A value set before the run, so the check at the end cannot pass unless the callback stored a
  // result.
  int result = -100;
  kit::RunInLoop([&] {
    stream::posix::fd::Stream serverEnd(sv[0]);
    InitService init(serverEnd, Config());
    EXPECT_TRUE(kit::RunUntil([&] { return init.IsComplete(); }));
    result = init.GetResult();
  });
  close(sv[0]);
  EXPECT_EQ(InitService::RESULT_CONNECTION_FAILED, result);
}

TEST(InitServiceTest, BytesAfterTheRequestStayInTheStream) {
  // The channels read the same stream next: the handshake takes its request
  // and nothing more, whether the rest came with the header or the body.
  const std::vector<uint8_t> request = hs::BuildRequest({{hs::SVC_KEYBOARD, {Rev(1, {7})}}});
  const std::vector<uint8_t> next = {0xC0, 0xFF, 0xEE};
  std::vector<uint8_t> all = request;
  all.insert(all.end(), next.begin(), next.end());
  // The first write holds the 16-byte header and one byte of the body, so the second brings the
  // rest of the body together with the three foreign bytes.
  const std::vector<uint8_t> headerAndMore(all.begin(), all.begin() + 16 + 1);
  const std::vector<uint8_t> rest(all.begin() + 16 + 1, all.end());
  // With no services the request is a header alone, so the foreign bytes follow it directly and
  // must not be read along with it.
  const std::vector<uint8_t> empty = hs::BuildRequest({});
  std::vector<uint8_t> emptyAndMore = empty;
  emptyAndMore.insert(emptyAndMore.end(), next.begin(), next.end());
  struct LeftCase {
    const char* name;
    std::vector<std::vector<uint8_t>> chunks;
  };
  const LeftCase cases[] = {
      {"all in one write", {all}},
      {"body and more in the second write", {headerAndMore, rest}},
      {"empty body and more", {emptyAndMore}},
  };
  for (const LeftCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> leftover;
    Outcome o = RunHandshake(Config(), c.chunks, false, &leftover);
    EXPECT_EQ(0, o.result);
    // Equality demands the three bytes complete and in order: none taken by the handshake, and
    // none of the request left in front of them.
    EXPECT_EQ(next, leftover);
  }
}

TEST(InitServiceTest, UnfinishedHandshakeEndsAfterItsTimeLimit) {
  kit::LogCapture log;
  const std::vector<uint8_t> request = hs::BuildRequest({{hs::SVC_KEYBOARD, {Rev(1)}}});
  struct LimitCase {
    const char* name;
    std::vector<uint8_t> sent;
    int result;
  };
  const LimitCase cases[] = {
      {"nothing sent", {}, InitService::RESULT_TIMED_OUT},
      {"half a header", Cut(request, 8), InitService::RESULT_TIMED_OUT},
      {"header without its body", Cut(request, 16), InitService::RESULT_TIMED_OUT},
      {"body one byte short", Cut(request, request.size() - 1), InitService::RESULT_TIMED_OUT},
      {"whole request: the limit no longer applies", request, InitService::RESULT_OK},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv));
    // A new clock for each case, so time advanced in one does not count towards the limit of the
    // next.
    kit::TestClock clock;
    kit::RunInLoop([&] {
      stream::posix::fd::Stream serverEnd(sv[0]);
      // The limit runs from the service's start; real time runs on beside
      // the test clock, so what proves it has not passed is read after.
      const uint64_t start = QELTimeNow();
      InitService init(serverEnd, Config());
      EXPECT_TRUE(hs::SendAll(sv[1], c.sent));
      kit::Settle();
      // A second short of the limit.
      clock.AdvanceTo(start + InitService::TIMEOUT_NS - 1000000000ull);
      kit::Settle();
      const bool complete = init.IsComplete();
      // If a slow machine has already used up the remaining second, the early check is left out
      // instead of failing. The time is read after IsComplete, so a time below the limit proves
      // the answer was taken before it.
      if (QELTimeNow() < start + InitService::TIMEOUT_NS) {
        // Works both ways: the whole request must have completed by now, and the unfinished ones
        // must still be waiting.
        EXPECT_EQ(c.result == InitService::RESULT_OK, complete);
      }
      // The clock stood one second short of the limit, so 1001 ms takes it at least 1 ms past.
      clock.AdvanceMs(1001);
      EXPECT_TRUE(kit::RunUntil([&] { return init.IsComplete(); }, 1000));
      // Goes far beyond the limit once more: a result already reached must not change, in
      // particular RESULT_OK must not turn into a timeout.
      clock.AdvanceMs(20000);
      kit::Settle();
      EXPECT_EQ(c.result, init.GetResult());
    });
    std::vector<uint8_t> sent(64);
    // The server's end is still open here, so with nothing sent recv returns -1 and not 0.
    ssize_t n = recv(sv[1], sent.data(), sent.size(), MSG_DONTWAIT);
    if (c.result == InitService::RESULT_OK)
      EXPECT_GT(n, 0);
    else
      EXPECT_LT(n, 0) << "a handshake that timed out sends nothing";
    close(sv[0]);
    close(sv[1]);
    const std::string logged = log.Take();
    const bool warned =
        logged.find("W zelutils.server.xdamage\tSession handshake not complete after 10 seconds") != std::string::npos;
    // The warning must appear exactly when the handshake timed out, so a stray warning after a
    // good one fails as well.
    EXPECT_EQ(c.result == InitService::RESULT_TIMED_OUT, warned) << logged;
  }
}

}  // namespace
