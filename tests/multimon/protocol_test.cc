// The multi-monitor channel over a real multiplexer on a socket pair, the
// viewer's side spoken byte by byte by the test kit: golden layout messages,
// the additions and their bounds, malformed messages that end only this
// service, rejected layouts, the layout request and the end marker.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/mux/mux.h"
#include "multimon/protocol/encode/multimonitor.h"
#include "tests/kit/channels.h"
#include "tests/kit/loop.h"
#include "tests/kit/multimon.h"
#include "tests/multimon/harness.h"
#include "tests/support/logcapture.h"

namespace {

namespace km = kit::multimon;
using common::graphics::Rectangle;
using kit::Bytes;
using multimon::Monitor;
using multimon::MonitorList;
using multimon::protocol::encode::MultiMonitor;

// Keeps a copy of each delivered list in order of arrival, so a test can check how many layouts
// came through as well as what they held.
struct Recorder : multimon::IMultiMonitor::INotify {
  std::vector<MonitorList> layouts;
  std::function<void()> during;
  void OnMonitors(const MonitorList& list) override {
    layouts.push_back(list);
    if (during) during();
  }
};

// The harness's channel with a recording listener attached first.
struct Session {
  explicit Session(kit::MonitorChannel& c)
      : mux(c.mux), channel(c.channel), keyboard(c.keyboard), decoder(c.decoder), viewer(c.viewer) {
    // Attached before the test body runs, so the recorder comes ahead of the listeners a test adds
    // itself.
    decoder.AttachNotify(recorder);
  }
  // The recorder is a member and dies with the session, so the decoder must let go of it first.
  // The destructor's body runs before the members are destroyed.
  ~Session() { decoder.DetachNotify(recorder); }
  common::mux::Mux& mux;
  common::mux::Stream& channel;
  common::mux::Stream& keyboard;
  MultiMonitor& decoder;
  kit::Channels& viewer;
  Recorder recorder;
};

// The Session lives inside the harness's callback: its references stay valid throughout, and the
// recorder is detached before the harness tears down the decoder and the multiplexer.
void WithSession(const std::function<void(Session&)>& body) {
  kit::WithMonitorChannel([&](kit::MonitorChannel& c) {
    Session s(c);
    body(s);
  });
}

// A and B stand side by side, B starting at 1920 where A ends. Together they span 3200x1080, well
// inside the layout limits.
const km::Record A = km::Screen("A", 0, 0, 1920, 1080, true);
const km::Record B = km::Screen("B", 1920, 0, 1280, 1024);

// The monitor the decoder should deliver for a record. The scale is a separate argument because it
// travels in the additions behind the records, not in the record itself.
Monitor M(const km::Record& r, uint32_t scale) {
  return Monitor(r.name, Rectangle(r.x, r.y, r.width, r.height), Rectangle(r.workX, r.workY, r.workWidth, r.workHeight),
                 r.primary, scale);
}

MonitorList List(const std::vector<Monitor>& monitors) {
  MonitorList l;
  for (const Monitor& m : monitors) l.Add(m);
  return l;
}

// Joins pieces into one message, so a case can put raw or deliberately wrong bytes next to
// well-formed ones.
Bytes Cat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Zeros(size_t n) { return Bytes(n, 0); }

// A layout that is always accepted, sent behind a case to show whether the
// service still delivers.
const km::Record SENTINEL = km::Screen("sentinel", 0, 0, 640, 480);

// delivered and ends are separate because a message can fail in two ways: a rejected one sets
// neither and the service goes on, while a malformed one sets ends and nothing behind it is
// delivered.
struct GoldenCase {
  std::string name;
  Bytes message;
  bool delivered;        // the message's layout reaches the listener
  MonitorList expected;  // when delivered
  std::string logged;    // a line the log must hold, or empty
  bool ends;             // the service is over afterwards
};

TEST(MultiMonitorProtocol, GoldenMessages) {
  // The count still says two monitors, but the last record is one byte short.
  Bytes cut = km::Layout({A, B});
  cut.pop_back();
  // Additions are matched to monitors by position, and a monitor without a usable block keeps
  // scale 100. A block of 1024 bytes is the 4-byte scale plus 1020 more. Records that cannot be
  // read to their end and a block over 1024 bytes end the service; an unknown command or a broken
  // limit costs only that message. The range case spans -20000 to 20000, so 40000, though each
  // monitor alone is within bounds.
  const std::vector<GoldenCase> cases = {
      {"count 0 delivers an empty list", km::Layout({}), true, MonitorList(), "", false},
      {"no additions: every scale 100", km::Layout({A, B}), true, List({M(A, 100), M(B, 100)}), "", false},
      {"one block for the first monitor only", km::Layout({A, B}, km::Addition(150)), true,
       List({M(A, 150), M(B, 100)}), "", false},
      {"a block of 8 takes its first 4 bytes as the scale", km::Layout({A}, km::Addition(125, {9, 9, 9, 9})), true,
       List({M(A, 125)}), "", false},
      {"a block of exactly 1024 bytes", km::Layout({A}, km::Addition(200, Zeros(1020))), true, List({M(A, 200)}), "",
       false},
      {"a block of 1025 bytes ends the service",
       km::Layout({A}, km::RawAddition(1025, Zeros(1025))),
       false,
       {},
       "Invalid multimon additions length 1025 bytes. Greater than max length of 1024 bytes",
       true},
      {"a block cut short keeps scale 100 from there on",
       km::Layout({A, B}, Cat({km::Addition(150), km::RawAddition(8, {1, 2, 3, 4})})), true,
       List({M(A, 150), M(B, 100)}), "", false},
      {"a block shorter than a scale ends the additions",
       km::Layout({A, B}, Cat({km::RawAddition(2, {1, 2}), km::Addition(150)})), true, List({M(A, 100), M(B, 100)}), "",
       false},
      {"bytes after the last block are ignored",
       Cat({km::Layout({A}, km::Addition(175)), Bytes{7, 7, 7, 7, 7, 7, 7, 7, 7}}), true, List({M(A, 175)}), "", false},
      {"a record cut short ends the service", cut, false, {}, "Incomplete multimon layout message", true},
      {"a name longer than the message ends the service",
       Cat({Bytes{1, 1, 0, 0, 0}, km::RecordBytes(A, 1000000)}),
       false,
       {},
       "Incomplete multimon layout message",
       true},
      {"a count beyond the records ends the service",
       km::Layout({A}, {}, 2),
       false,
       {},
       "Incomplete multimon layout message",
       true},
      {"command 2 is a protocol error", Bytes{2, 0, 0, 0, 0}, false, {}, "Protocol error: cmd 2", false},
      {"more monitors than the maximum are rejected",
       km::Layout({}, {}, 65),
       false,
       {},
       "Layout of 65 monitors exceeds the maximum of 64 monitors",
       false},
      {"a count of 2^32 - 1 is rejected before anything is read",
       km::Layout({}, {}, 0xFFFFFFFF),
       false,
       {},
       "Layout of 4294967295 monitors exceeds the maximum of 64 monitors",
       false},
      {"a side above 32767 is rejected",
       km::Layout({km::Screen("W", 0, 0, 32768, 100)}),
       false,
       {},
       "Layout rejected: Monitor 0 of 32768x100 exceeds the maximum side of 32767",
       false},
      {"a range wider than 32767 is rejected",
       km::Layout({km::Screen("L", -20000, 0, 20000, 100), km::Screen("R", 0, 0, 20000, 100)}),
       false,
       {},
       "Layout rejected: Layout of 40000x100 exceeds the maximum side of 32767",
       false},
      {"a layout of more pixels than the cap is rejected",
       km::Layout({km::Screen("H", 0, 0, 32767, 32767)}),
       false,
       {},
       "Layout rejected: Layout of 32767x32767 pixels exceeds the maximum of 268435456 pixels",
       false},
      {"an origin outside the X coordinates is rejected",
       km::Layout({km::Screen("F", 40000, 0, 100, 100)}),
       false,
       {},
       "Layout rejected: Monitor 0 at 40000,0 lies outside the X coordinate range",
       false},
      {"a name longer than 1024 bytes is rejected",
       km::Layout({km::Screen(std::string(1025, 'n'), 0, 0, 10, 10)}),
       false,
       {},
       "Monitor name of 1025 bytes exceeds the maximum of 1024 bytes",
       false},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    kit::LogCapture log;
    WithSession([&](Session& s) {
      ASSERT_TRUE(s.viewer.Send(km::CHANNEL, c.message));
      ASSERT_TRUE(s.viewer.Send(km::CHANNEL, km::Layout({SENTINEL})));
      if (c.ends) {
        // An ended service delivers nothing that could be waited for. The empty queue shows that
        // the sentinel was read and dropped as well.
        ASSERT_TRUE(kit::RunUntil([&] { return s.decoder.IsEnded() && s.channel.GetInput().Queued() == 0; }));
        kit::Settle();
      } else {
        // The channel keeps its order, so once the sentinel has arrived the case's own message has
        // been dealt with and the number of layouts is final.
        ASSERT_TRUE(kit::RunUntil(
            [&] { return !s.recorder.layouts.empty() && s.recorder.layouts.back() == List({M(SENTINEL, 100)}); }));
      }
      EXPECT_EQ(c.ends, s.decoder.IsEnded());
      // A delivered case gives two layouts, its own and the sentinel; a rejected one gives only
      // the sentinel; an ended service gives none.
      const size_t expected = (c.delivered ? 1 : 0) + (c.ends ? 0 : 1);
      ASSERT_EQ(expected, s.recorder.layouts.size());
      if (c.delivered) {
        EXPECT_TRUE(s.recorder.layouts[0] == c.expected);
      }
      if (!c.logged.empty()) {
        EXPECT_NE(std::string::npos, log.Take().find(c.logged));
      }
      // Whatever happens to the monitor service, the connection itself must survive.
      EXPECT_FALSE(s.mux.IsEnded());
      // Stops deliveries before the session detaches its recorder. The harness disables the events
      // again after the body, so a second call has to be harmless.
      s.decoder.DisableEvents();
    });
  }
}

// The explicit length 5 keeps the zero byte in the wire name; the bare literal would stop at "AB".
// A name that fails to convert does not cost the layout: it is still delivered, with the name
// empty.
TEST(MultiMonitorProtocol, NamesAreConvertedToTheLocaleAndStopAtAZeroByte) {
  struct NameCase {
    std::string name;
    std::string wire;
    std::string expected;
  };
  // Tests run in the C locale: a character it cannot hold fails the
  // conversion and leaves the name empty.
  const std::vector<NameCase> cases = {
      {"plain ASCII", "DP-1", "DP-1"},
      {"empty", "", ""},
      {"zero byte inside", std::string("AB\0CD", 5), "AB"},
      {"not representable", "B\xc3\xbcro", ""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    WithSession([&](Session& s) {
      ASSERT_TRUE(s.viewer.Send(km::CHANNEL, km::Layout({km::Screen(c.wire, 0, 0, 800, 600)})));
      ASSERT_TRUE(kit::RunUntil([&] { return !s.recorder.layouts.empty(); }));
      EXPECT_EQ(c.expected, s.recorder.layouts[0][0].name);
      s.decoder.DisableEvents();
    });
  }
}

// After a malformed message the service drops everything on its channel,
// far more than the multiplexer would queue for it, and the connection's
// other channels keep flowing.
TEST(MultiMonitorProtocol, MalformedMessageEndsOnlyTheMonitorService) {
  kit::LogCapture log;
  WithSession([&](Session& s) {
    ASSERT_TRUE(s.viewer.Send(km::CHANNEL, km::Layout({A}, km::RawAddition(2000, Zeros(2000)))));
    // Three times the queue length would pile up if the decoder merely stopped reading after the
    // error, so this shows that it goes on taking messages and discarding them.
    for (int i = 0; i < 3 * int(common::mux::CHANNEL_QUEUE_LENGTH); ++i)
      ASSERT_TRUE(s.viewer.Send(km::CHANNEL, km::Layout({A, B})));
    // Sent last, behind the whole flood, so its arrival on channel 10 shows that the multiplexer
    // got past everything queued for the monitor channel.
    ASSERT_TRUE(s.viewer.Send(10, std::string("key")));
    ASSERT_TRUE(kit::RunUntil([&] { return s.keyboard.GetInput().Queued() == 1; }));
    ASSERT_TRUE(kit::RunUntil([&] { return s.channel.GetInput().Queued() == 0; }));
    EXPECT_TRUE(s.decoder.IsEnded());
    // Events stay enabled after the end on purpose: the decoder has to keep reading in order to
    // drop what arrives.
    EXPECT_TRUE(s.decoder.EventsEnabled());
    EXPECT_TRUE(s.recorder.layouts.empty());
    EXPECT_FALSE(s.mux.IsEnded());
    EXPECT_NE(std::string::npos,
              log.Take().find("Invalid multimon additions length 2000 bytes. Greater than max length of 1024 bytes"));
    s.decoder.DisableEvents();
  });
}

// A message too large for any layout is dropped without growing the
// decoder's buffer to its size; the next layout still arrives.
TEST(MultiMonitorProtocol, OversizedMessageIsDroppedAndTheServiceGoesOn) {
  kit::LogCapture log;
  WithSession([&](Session& s) {
    // The message begins with a valid layout, and trailing bytes alone would be ignored, so only
    // its size can get it dropped: 300 * 1024 is 307200 bytes, over the limit of 262144.
    ASSERT_TRUE(s.viewer.Send(km::CHANNEL, Cat({km::Layout({A}), Zeros(300 * 1024)})));
    ASSERT_TRUE(s.viewer.Send(km::CHANNEL, km::Layout({B})));
    ASSERT_TRUE(kit::RunUntil([&] { return s.recorder.layouts.size() == 1; }));
    // A was sent first, so a single layout equal to B proves that A was not delivered.
    EXPECT_TRUE(s.recorder.layouts[0] == List({M(B, 100)}));
    EXPECT_NE(std::string::npos, log.Take().find("exceeds the maximum of 262144 bytes"));
    EXPECT_FALSE(s.decoder.IsEnded());
    s.decoder.DisableEvents();
  });
}

TEST(MultiMonitorProtocol, GetMonitorsSendsTheSingleByteZero) {
  WithSession([](Session& s) {
    s.decoder.GetMonitors();
    std::optional<Bytes> m = s.viewer.Receive(km::CHANNEL);
    // The optional is dereferenced below, so the test must stop here if no message came.
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(Bytes{0}, *m);
    s.decoder.DisableEvents();
  });
}

// The viewer's end marker ends the session; the decoder stops reading
// instead of letting the end escape the loop.
TEST(MultiMonitorProtocol, EndMarkerStopsReading) {
  WithSession([](Session& s) {
    ASSERT_TRUE(s.viewer.SendEnd(km::CHANNEL));
    ASSERT_TRUE(kit::RunUntil([&] { return !s.decoder.EventsEnabled(); }));
    // The marker ends the multiplexer, not the decoder's own service: IsEnded() on the decoder
    // stays false because no malformed message was seen. This is the reverse of the malformed
    // case, where the decoder ends and keeps its events.
    EXPECT_TRUE(s.mux.IsEnded());
    EXPECT_FALSE(s.decoder.IsEnded());
  });
}

TEST(MultiMonitorProtocol, ListenersInAttachOrderAndDetachInsideDelivery) {
  // The attach order is recorder, first, second, first. Layout A reaches the recorder and then
  // first, which detaches second and both of its own entries, so nothing further is called. Layout
  // B reaches the recorder alone, which leaves two recorded layouts and a single "first" in calls.
  WithSession([](Session& s) {
    std::vector<std::string> calls;
    struct Named : multimon::IMultiMonitor::INotify {
      std::string name;
      std::vector<std::string>* calls;
      std::function<void()> during;
      void OnMonitors(const MonitorList&) override {
        // The name is noted before during runs, so the call counts even when the listener detaches
        // itself in it.
        calls->push_back(name);
        if (during) during();
      }
    } first, second;
    first.name = "first";
    second.name = "second";
    first.calls = second.calls = &calls;
    s.decoder.AttachNotify(first);
    s.decoder.AttachNotify(second);
    s.decoder.AttachNotify(first);
    // The first call removes both attachments of first and second itself.
    first.during = [&] {
      // This runs while the decoder is still delivering A, so entries removed here must be skipped
      // in that same delivery. Calling second, or first again, would add a name to calls.
      s.decoder.DetachNotify(second);
      s.decoder.DetachNotify(first);
    };
    ASSERT_TRUE(s.viewer.Send(km::CHANNEL, km::Layout({A})));
    ASSERT_TRUE(s.viewer.Send(km::CHANNEL, km::Layout({B})));
    // Waiting for the recorder's second layout makes sure B has been delivered too, so a listener
    // wrongly kept would show up in calls.
    ASSERT_TRUE(kit::RunUntil([&] { return s.recorder.layouts.size() == 2; }));
    EXPECT_EQ(std::vector<std::string>({"first"}), calls);
    s.decoder.DisableEvents();
  });
}

}  // namespace
