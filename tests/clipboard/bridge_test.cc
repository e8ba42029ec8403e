// The clipboard bridge as a session runs it: the protocol endpoint on the
// clipboard channel of a multiplexer over a socket pair, the bridge on the
// shared X connection to a private Xvfb, the viewer spoken by the test kit,
// and real X clients (xclip, and a requestor written here) on the other
// side. Both directions, INCR, the bounds and requestors that go away.
// gtest first: Xlib's macros (None, Bool, ...) clash with its templates.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/protocol/common/clipboard.h"
#include "clipboard/x11/common/clipboard.h"
#include "common/mux/mux.h"
#include "common/mux/queued/packetizedoutputstream.h"
#include "common/x11/xdisplaybase.h"
#include "framework/stream/fdstream.h"
#include "tests/kit/channels.h"
#include "tests/kit/clipboard.h"
#include "tests/kit/loop.h"
#include "tests/support/logcapture.h"
#include "tests/support/process.h"
#include "tests/support/xvfbsuite.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's allocator interface.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

namespace clip = kit::clip;
using Bridge = clipboard::x11::common::Clipboard;
using kit::Bytes;

class ClipboardBridge : public kit::XvfbSuite<64, 64> {};

// Bytes the process has allocated and not freed.
uint64_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // In glibc, uordblks counts the bytes in use in the heap and hblkhd those in blocks mapped on
  // their own. Large buffers usually go to the second, so both are added.
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// A session's clipboard service and its viewer, inside a running loop.
struct Session {
  // The order of these members matters: each layer is built over one declared earlier, and
  // destruction runs in reverse, so the bridge goes before the endpoint and the endpoint before
  // the multiplexer.
  common::x11::XDisplay display;
  stream::posix::fd::Stream link;
  common::mux::Mux mux;
  common::mux::Stream channel;
  common::mux::queued::PacketizedStream queued;
  clipboard::protocol::common::Clipboard endpoint;
  Bridge bridge;
  kit::Channels viewer;
  // The session runs on fds[0] and the viewer on fds[1]. WithSession closes both once the session
  // is gone.
  Session(int fds[2], const clipboard::Config& config)
      : link(fds[0]),
        mux(link),
        channel(mux, clip::CHANNEL),
        queued(channel),
        endpoint(queued),
        bridge(display, config),
        viewer(kit::FdLink(fds[1])) {
    endpoint.EnableEvents();
    bridge.AttachSubClipboard(&endpoint);
  }
  // This runs before any member is destroyed, so the bridge lets go of the endpoint while both
  // still exist.
  ~Session() { bridge.DetachSubClipboard(); }

  // A failed ASSERT returns from this method only; the test goes on and is likely to fail again at
  // the next wait.
  void Send(const Bytes& message) { ASSERT_TRUE(viewer.Send(clip::CHANNEL, message)); }
  // The next message to the viewer, or an invalid one after the time.
  clip::Message Next(int timeoutMs = 5000) {
    std::optional<Bytes> m = viewer.Receive(clip::CHANNEL, timeoutMs);
    return m ? clip::Parse(*m) : clip::Message();
  }
  // Gives text such as "GetData(VANTLE_UTF8)", or "none" when the time runs out, so one comparison
  // checks both that a message came and what it was.
  std::string NextName(int timeoutMs = 5000) {
    std::optional<Bytes> m = viewer.Receive(clip::CHANNEL, timeoutMs);
    return m ? clip::Describe(clip::Parse(*m)) : "none";
  }
  // Runs the loop until the viewer has nothing more coming.
  std::vector<std::string> Drain(int quietMs = 200) {
    std::vector<std::string> out;
    // Each message starts the quiet time afresh, so the loop ends only after quietMs with nothing
    // received.
    for (std::string n; (n = NextName(quietMs)) != "none";) out.push_back(n);
    return out;
  }
};

void WithSession(const std::function<void(Session&)>& body, clipboard::Config config = clipboard::Config()) {
  int fds[2];
  // Both ends are served by one loop, so a blocking write to a full socket would also stop the
  // side that has to empty it.
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds));
  kit::RunInLoop([&] {
    Session s(fds, config);
    body(s);
  });
  // Closed only here, after the session that used them has been destroyed inside the loop.
  close(fds[0]);
  close(fds[1]);
}

// Another X client: looks at owners and asks for conversions itself.
struct XClient {
  Display* d = XOpenDisplay(nullptr);
  Window w = 0;
  XClient() {
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    // Without this mask the server sends no PropertyNotify, and NewValue would never see a piece
    // of an INCR transfer arrive.
    XSelectInput(d, w, PropertyChangeMask);
    XSync(d, False);
  }
  ~XClient() {
    if (d) XCloseDisplay(d);
  }
  // Closing the connection makes the server destroy the window, which is how the tests play a
  // requestor that goes away. Clearing d keeps the destructor from closing it twice.
  void Close() {
    XCloseDisplay(d);
    d = nullptr;
  }
  Atom A(const char* name) { return XInternAtom(d, name, False); }
  std::string Name(Atom a) {
    char* n = XGetAtomName(d, a);
    std::string s = n ? n : "";
    if (n) XFree(n);
    return s;
  }
  Window Owner(const char* selection) { return XGetSelectionOwner(d, A(selection)); }
  void Convert(const char* selection, const char* target, const char* property = "ZEL_REPLY") {
    XConvertSelection(d, A(selection), A(target), A(property), w, CurrentTime);
    // Xlib only queues the request. The test then waits on the viewer's side, where nothing would
    // push it out to the server.
    XFlush(d);
  }
  // The SelectionNotify for this window, running the loop meanwhile.
  std::optional<XSelectionEvent> Answer(unsigned timeoutMs = 5000) {
    XEvent e;
    // This check does not block, so the loop, and the bridge with it, keeps running between looks.
    // A blocking wait would stop the code that has to answer.
    bool got = kit::RunUntil([&] { return XCheckTypedWindowEvent(d, w, SelectionNotify, &e); }, timeoutMs);
    // No value means that no answer came at all. A refusal is an answer, with None as its
    // property.
    if (!got) return std::nullopt;
    return e.xselection;
  }
  // Forgets the property changes seen so far.
  void DiscardPropertyEvents() {
    XEvent e;
    // Brings in the events caused by requests already sent, so that the loop below empties those
    // too.
    XSync(d, False);
    while (XCheckTypedWindowEvent(d, w, PropertyNotify, &e)) {
    }
  }
  // The next new value of a property of this window, running the loop.
  bool NewValue(Atom property, unsigned timeoutMs = 5000) {
    XEvent e;
    return kit::RunUntil(
        [&] {
          // Other properties and deletions are taken off the queue and skipped. Read causes such a
          // deletion each time it takes a value.
          while (XCheckTypedWindowEvent(d, w, PropertyNotify, &e))
            if (e.xproperty.atom == property && e.xproperty.state == PropertyNewValue) return true;
          return false;
        },
        timeoutMs);
  }
  struct Value {
    std::string type;
    int format = 0;
    std::string bytes;
    std::vector<long> items;  // format 32
  };
  Value Read(Atom property) {
    Value v;
    Atom type;
    unsigned long n, after;
    unsigned char* data = nullptr;
    // The length counts units of four bytes, so 1 << 26 allows 256 MiB and the values here come in
    // one call. True deletes the property once it has been read, and in an INCR transfer that asks
    // the owner for the next piece.
    if (XGetWindowProperty(d, w, property, 0, 1 << 26, True, AnyPropertyType, &type, &v.format, &n, &after, &data) !=
        Success)
      return v;
    v.type = type ? Name(type) : "";
    // Xlib returns format 32 as an array of long, eight bytes each on 64-bit Linux, so the items
    // are copied as longs and n counts items, not bytes.
    if (v.format == 32)
      v.items.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
    else if (data)
      v.bytes.assign(reinterpret_cast<char*>(data), n * size_t(v.format / 8));
    if (data) XFree(data);
    return v;
  }
};

// An xclip run, its exit awaited with the loop running.
struct XClip {
  kit::Child child;
  explicit XClip(const std::vector<std::string>& args) : child("xclip", args) {}
  bool Finish(unsigned timeoutMs = 10000) {
    // Its output is read meanwhile, or a large paste would fill the pipe.
    return kit::RunUntil(
        [&] {
          child.Drain(5);
          return child.Wait(0);
        },
        timeoutMs);
  }
};

// Runs until the viewer's clipboard owns both selections.
bool ViewerOwns(Session& s, XClient& x) {
  s.Send(clip::Empty(clip::ACQUIRE_OWNER));
  return kit::RunUntil([&] {
    Window c = x.Owner("CLIPBOARD"), p = x.Owner("PRIMARY");
    // The bridge's window is not known here, so the test is that both selections have the same
    // owner. None is excluded because two unowned selections would compare equal as well.
    return c != None && c == p && c != x.w;
  });
}

// A file holding content for an xclip -i, removed when it goes.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/zel-clipboard-XXXXXX";
    // mkstemp writes the final name into the array, so path can be set only after this call.
    int fd = mkstemp(name);
    path = name;
    size_t done = 0;
    while (fd >= 0 && done < content.size()) {
      // A write may take only part of the data, hence the loop. On an error the file stays short,
      // and the test sees the wrong content.
      ssize_t n = write(fd, content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    if (fd >= 0) close(fd);
  }
  ~TempFile() { unlink(path.c_str()); }
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The letters repeat every 26 bytes, and i / 4099 moves them on by one every 4099 bytes, so
  // pieces that are lost or swapped tend to show. Index 1 gives 7, 'h'; index 4099 gives (28693 +
  // 1) % 26 = 16, 'q', where the plain sequence would give 'p'.
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 4099) % 26);
  return s;
}

// Holds two-byte and three-byte UTF-8 sequences, 17 bytes for 13 characters, so a length counted
// in characters would not match.
const std::string TEXT = "h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93";

// An xclip -o run whose request the viewer answers with answer.
std::string Paste(Session& s, const std::vector<std::string>& args, const std::vector<Bytes>& answer,
                  const std::string& expectAsked = "GetData(VANTLE_UTF8)") {
  std::vector<std::string> all{"-o"};
  all.insert(all.end(), args.begin(), args.end());
  XClip paste(all);
  // Waiting for the viewer's message also runs the loop that carries xclip's request. The answer
  // may go out only after that, because an answer that comes before any request is dropped.
  EXPECT_EQ(expectAsked, s.NextName());
  for (const Bytes& m : answer) s.Send(m);
  EXPECT_TRUE(paste.Finish());
  EXPECT_EQ(0, paste.child.ExitStatus());
  return paste.child.Output();
}

TEST_F(ClipboardBridge, ViewerClipboardServesTargetsAndTextToXClients) {
  WithSession([&](Session& s) {
    XClient x;
    ASSERT_TRUE(ViewerOwns(s, x));
    EXPECT_EQ(
        "TARGETS\nVANTLE_UTF8\nUTF8_STRING\nUTF-8\ntext/plain;charset=utf-8\ntext/plain;charset=UTF-8\n",
        Paste(s, {"-selection", "clipboard", "-t", "TARGETS"}, {clip::SetFormats({"VANTLE_UTF8"})}, "GetFormats"));
    for (const char* selection : {"clipboard", "primary"}) {
      SCOPED_TRACE(selection);
      // The first argument marks the piece: 1 opens a transfer and declares its total, 0 continues
      // it, 2 ends it, and 3 is a whole transfer in one message.
      EXPECT_EQ(TEXT, Paste(s, {"-selection", selection}, {clip::SetData(3, TEXT, uint32_t(TEXT.size()))}));
    }
    // The viewer was asked nothing else.
    EXPECT_TRUE(s.Drain(50).empty());
  });
}

struct TargetCase {
  const char* target;
  std::string asked;  // what the viewer is asked for
  std::string type;   // the answer's property type
};

TEST_F(ClipboardBridge, EachTargetAsksTheViewerForItsFormatAndCarriesItsType) {
  // The four UTF-8 names ask the viewer for one and the same format, yet each is answered with its
  // own name as the type. The last three rows all come back typed STRING.
  const std::vector<TargetCase> cases = {
      {"UTF8_STRING", "GetData(VANTLE_UTF8)", "UTF8_STRING"},
      {"UTF-8", "GetData(VANTLE_UTF8)", "UTF-8"},
      {"text/plain;charset=utf-8", "GetData(VANTLE_UTF8)", "text/plain;charset=utf-8"},
      {"text/plain;charset=UTF-8", "GetData(VANTLE_UTF8)", "text/plain;charset=UTF-8"},
      {"UNICODE", "GetData(VANTLE_UNICODE)", "STRING"},
      {"STRING", "GetData(STRING)", "STRING"},
      {"image/png", "GetData(image/png)", "STRING"},
  };
  WithSession([&](Session& s) {
    XClient x;
    ASSERT_TRUE(ViewerOwns(s, x));
    for (const TargetCase& c : cases) {
      SCOPED_TRACE(c.target);
      x.Convert("CLIPBOARD", c.target);
      EXPECT_EQ(c.asked, s.NextName());
      s.Send(clip::SetData(3, TEXT, uint32_t(TEXT.size())));
      std::optional<XSelectionEvent> e = x.Answer();
      ASSERT_TRUE(e);
      ASSERT_EQ(x.A("ZEL_REPLY"), e->property);
      XClient::Value v = x.Read(e->property);
      EXPECT_EQ(c.type, v.type);
      EXPECT_EQ(8, v.format);
      EXPECT_EQ(TEXT, v.bytes);
    }
  });
}

TEST_F(ClipboardBridge, TimestampIsAnsweredWithoutAskingTheViewer) {
  WithSession([&](Session& s) {
    XClient x;
    ASSERT_TRUE(ViewerOwns(s, x));
    x.Convert("CLIPBOARD", "TIMESTAMP");
    std::optional<XSelectionEvent> e = x.Answer();
    ASSERT_TRUE(e);
    XClient::Value v = x.Read(e->property);
    EXPECT_EQ("INTEGER", v.type);
    ASSERT_EQ(1u, v.items.size());
    // Zero is CurrentTime in X, not a real server time.
    EXPECT_NE(0, v.items[0]);
    EXPECT_TRUE(s.Drain(50).empty());
  });
}

TEST_F(ClipboardBridge, DataInChunksReachesTheXClientWhole) {
  // Larger than one X request, so it goes to the requestor through INCR.
  const std::string data = Pattern(20 << 20);
  const uint32_t total = uint32_t(data.size());
  // 20971520 / 3 rounds down to 6990506. The last piece runs to the end of the data and takes the
  // remaining 6990508 bytes.
  const size_t third = data.size() / 3;
  WithSession([&](Session& s) {
    XClient x;
    ASSERT_TRUE(ViewerOwns(s, x));
    const std::string out =
        Paste(s, {"-selection", "clipboard"},
              {clip::SetData(1, data.substr(0, third), total), clip::SetData(0, data.substr(third, third)),
               clip::SetData(2, data.substr(2 * third))});
    EXPECT_EQ(data.size(), out.size());
    // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing 20 MiB of text.
    EXPECT_TRUE(out == data);
  });
}

TEST_F(ClipboardBridge, RepliesAreMatchedToTheKindOfRequestInArrivalOrder) {
  WithSession([&](Session& s) {
    XClient x;
    ASSERT_TRUE(ViewerOwns(s, x));
    // Separate connections, so that each answer can be tied to the request it belongs to.
    XClient one, two, three;
    one.Convert("CLIPBOARD", "UTF8_STRING");
    EXPECT_EQ("GetData(VANTLE_UTF8)", s.NextName());
    two.Convert("CLIPBOARD", "TARGETS");
    EXPECT_EQ("GetFormats", s.NextName());
    three.Convert("PRIMARY", "STRING");
    EXPECT_EQ("GetData(STRING)", s.NextName());
    // The formats answer the list request though data requests came first.
    s.Send(clip::SetFormats({"VANTLE_UTF8"}));
    std::optional<XSelectionEvent> e = two.Answer();
    ASSERT_TRUE(e);
    XClient::Value v = two.Read(e->property);
    EXPECT_EQ("ATOM", v.type);
    // TARGETS, the one format the viewer named, and the four X names for UTF-8 text.
    ASSERT_EQ(6u, v.items.size());
    EXPECT_EQ(two.A("TARGETS"), Atom(v.items[0]));
    // Data replies name no request, so the oldest waiting data request gets the first one: "first"
    // goes to one and "third" to three.
    s.Send(clip::SetData(3, "first", 5));
    s.Send(clip::SetData(3, "third", 5));
    e = one.Answer();
    ASSERT_TRUE(e);
    EXPECT_EQ("first", one.Read(e->property).bytes);
    e = three.Answer();
    ASSERT_TRUE(e);
    EXPECT_EQ("third", three.Read(e->property).bytes);
    // Unsolicited answers answer nothing, and nothing breaks.
    s.Send(clip::SetFormats({"VANTLE_UTF8"}));
    s.Send(clip::SetData(3, "stray", 5));
    EXPECT_FALSE(one.Answer(200));
    EXPECT_EQ(TEXT, Paste(s, {"-selection", "clipboard"}, {clip::SetData(3, TEXT, uint32_t(TEXT.size()))}));
  });
}

TEST_F(ClipboardBridge, UnansweredRequestTimesOutEmpty) {
  WithSession([&](Session& s) {
    // With this clock the timeout is crossed by Advance and not by waiting in real time.
    kit::TestClock clock;
    XClient x;
    ASSERT_TRUE(ViewerOwns(s, x));
    x.Convert("CLIPBOARD", "UTF8_STRING");
    EXPECT_EQ("GetData(VANTLE_UTF8)", s.NextName());
    // Data still coming keeps the request alive.
    s.Send(clip::SetData(1, "abc", 6));
    // Lets the bridge take in the chunk at the old time, before the clock moves.
    kit::Settle();
    // Each of the two long steps stops one second short of the timeout. Counted from the latest
    // chunk, the wait is one second under the limit at the check and one second over it after the
    // last two seconds, so only that step may end the request.
    clock.Advance(Bridge::REPLY_TIMEOUT_NS - 1000000000ull);
    s.Send(clip::SetData(0, "d"));
    kit::Settle();
    clock.Advance(Bridge::REPLY_TIMEOUT_NS - 1000000000ull);
    EXPECT_FALSE(x.Answer(100));
    clock.Advance(2000000000ull);
    std::optional<XSelectionEvent> e = x.Answer();
    ASSERT_TRUE(e);
    EXPECT_EQ(Atom(None), e->property);
  });
}

TEST_F(ClipboardBridge, RequestsBeyondTheQueueBoundAreRefusedAtOnce) {
  WithSession([&](Session& s) {
    XClient x;
    ASSERT_TRUE(ViewerOwns(s, x));
    for (size_t i = 0; i < Bridge::MAX_PENDING_REPLIES; ++i) {
      x.Convert("CLIPBOARD", "UTF8_STRING");
      // Seeing the request at the viewer proves that it is queued before the next one is made.
      ASSERT_EQ("GetData(VANTLE_UTF8)", s.NextName());
    }
    // A connection of its own, so its refusal cannot be mistaken for an answer to one of the
    // queued requests.
    XClient late;
    late.Convert("CLIPBOARD", "UTF8_STRING");
    std::optional<XSelectionEvent> e = late.Answer();
    ASSERT_TRUE(e);
    EXPECT_EQ(Atom(None), e->property);
    EXPECT_TRUE(s.Drain(50).empty());
    // Answering drains the queue in order.
    for (size_t i = 0; i < Bridge::MAX_PENDING_REPLIES; ++i) s.Send(clip::SetData(3, "x", 1));
    // The loop below ends when no answer comes for 500 ms. A refused request also produces an
    // event, with None as its property, and is not counted.
    size_t answered = 0;
    while (std::optional<XSelectionEvent> a = x.Answer(500)) answered += a->property != None;
    EXPECT_EQ(Bridge::MAX_PENDING_REPLIES, answered);
  });
}

TEST_F(ClipboardBridge, DeclaredTotalAboveTheLimitIsRefusedWithoutAllocating) {
  WithSession([&](Session& s) {
    XClient x;
    ASSERT_TRUE(ViewerOwns(s, x));
    x.Convert("CLIPBOARD", "UTF8_STRING");
    EXPECT_EQ("GetData(VANTLE_UTF8)", s.NextName());
    const uint64_t before = AllocatedBytes();
    // Declares 4294967295 bytes, the largest 32-bit value, but carries ten.
    s.Send(clip::SetData(1, "0123456789", 0xFFFFFFFFu));
    std::optional<XSelectionEvent> e = x.Answer();
    ASSERT_TRUE(e);
    EXPECT_EQ(Atom(None), e->property);
    // One MiB leaves room for ordinary bookkeeping and is still far below the declared size.
    EXPECT_LT(AllocatedBytes(), before + (1u << 20));
    // The rest of the refused transfer answers nothing; the next one works.
    x.Convert("CLIPBOARD", "UTF8_STRING");
    EXPECT_EQ("GetData(VANTLE_UTF8)", s.NextName());
    s.Send(clip::SetData(0, "rest"));
    s.Send(clip::SetData(2, "end"));
    EXPECT_FALSE(x.Answer(200));
    s.Send(clip::SetData(3, "fine", 4));
    e = x.Answer();
    ASSERT_TRUE(e);
    EXPECT_EQ("fine", x.Read(e->property).bytes);
  });
}

TEST_F(ClipboardBridge, RequestorThatGoesAwayMidTransferIsSurvived) {
  const std::string data = Pattern(1 << 20);
  WithSession([&](Session& s) {
    XClient x;
    ASSERT_TRUE(ViewerOwns(s, x));
    XClient gone;
    gone.Convert("CLIPBOARD", "UTF8_STRING");
    EXPECT_EQ("GetData(VANTLE_UTF8)", s.NextName());
    // Only 1000 of the 1048576 bytes, so the transfer is still open when the requestor closes.
    s.Send(clip::SetData(1, data.substr(0, 1000), uint32_t(data.size())));
    kit::Settle();
    kit::LogCapture log(2);
    // The window goes with the connection, so the reply written after the last piece meets
    // BadWindow, the X error with code 3 that the log is searched for.
    gone.Close();
    s.Send(clip::SetData(2, data.substr(1000)));
    kit::RunFor(100);
    // The failed writes are logged, not handed to the process's X handler.
    EXPECT_NE(std::string::npos, log.TakeMessages().find("failed with error code: 3"));
    // Still serving: the property writes to the vanished window failed quietly.
    EXPECT_EQ(TEXT, Paste(s, {"-selection", "clipboard"}, {clip::SetData(3, TEXT, uint32_t(TEXT.size()))}));
  });
}

TEST_F(ClipboardBridge, RequestorThatStopsTakingPiecesIsLetGo) {
  const std::string data = Pattern(20 << 20);
  WithSession([&](Session& s) {
    kit::TestClock clock;
    XClient x;
    ASSERT_TRUE(ViewerOwns(s, x));
    XClient gone;
    gone.Convert("CLIPBOARD", "UTF8_STRING");
    EXPECT_EQ("GetData(VANTLE_UTF8)", s.NextName());
    s.Send(clip::SetData(3, data, uint32_t(data.size())));
    std::optional<XSelectionEvent> e = gone.Answer();
    ASSERT_TRUE(e);
    // Writing the INCR marker was itself a new value of this property. Left in the queue, that
    // event would satisfy NewValue before the first piece had come.
    gone.DiscardPropertyEvents();
    ASSERT_EQ("INCR", gone.Read(e->property).type);  // reading deletes it: the first piece comes
    ASSERT_TRUE(gone.NewValue(e->property));
    // One MiB out of twenty, so the transfer is far from its end when the requestor closes.
    EXPECT_EQ(size_t(1) << 20, gone.Read(e->property).bytes.size());
    gone.Close();
    // Until the bridge gives up on it, a second large transfer is refused.
    XClient second;
    second.Convert("CLIPBOARD", "UTF8_STRING");
    EXPECT_EQ("GetData(VANTLE_UTF8)", s.NextName());
    s.Send(clip::SetData(3, data, uint32_t(data.size())));
    e = second.Answer();
    ASSERT_TRUE(e);
    EXPECT_EQ(Atom(None), e->property);
    clock.Advance(Bridge::REPLY_TIMEOUT_NS + 1000000000ull);
    kit::Settle();
    const std::string out = Paste(s, {"-selection", "clipboard"}, {clip::SetData(3, data, uint32_t(data.size()))});
    EXPECT_TRUE(out == data);
  });
}

TEST_F(ClipboardBridge, XOwnerIsAnnouncedChangedAndReleased) {
  WithSession([&](Session& s) {
    TempFile firstFile(TEXT);
    // With -quiet xclip stays in the foreground, so the child process itself is the selection
    // owner that Finish waits for and Kill ends.
    XClip first({"-i", "-quiet", "-selection", "clipboard", firstFile.path});
    EXPECT_EQ("AcquireOwner", s.NextName());
    s.Send(clip::Empty(clip::GET_FORMATS));
    clip::Message formats = s.Next();
    ASSERT_EQ(clip::SET_FORMATS, formats.id);
    ASSERT_FALSE(formats.formats.empty());
    EXPECT_EQ("VANTLE_UTF8", formats.formats.back());
    EXPECT_NE(std::find(formats.formats.begin(), formats.formats.end(), "UTF8_STRING"), formats.formats.end());
    s.Send(clip::GetData("VANTLE_UTF8"));
    clip::Message data = s.Next();
    EXPECT_EQ("SetData(3," + std::to_string(TEXT.size()) + ")", clip::Describe(data));
    EXPECT_EQ(TEXT, data.data);
    // A cancelled transfer comes back empty.
    s.Send(clip::Empty(clip::CANCEL_DATA));
    s.Send(clip::GetData("VANTLE_UTF8"));
    EXPECT_EQ("SetData(3,0)", s.NextName());

    TempFile secondFile("second");
    // One X owner replaces another, so the viewer is told of a change and not of a new
    // acquisition.
    XClip second({"-i", "-quiet", "-selection", "clipboard", secondFile.path});
    EXPECT_EQ("Changed", s.NextName());
    ASSERT_TRUE(first.Finish());  // it lost the selection
    // A killed client cannot give up the selection itself; the server drops the ownership when its
    // connection closes.
    second.child.Kill(SIGKILL);
    EXPECT_EQ("ReleaseOwner", s.NextName());
  });
}

TEST_F(ClipboardBridge, XOwnerTakingOneSelectionFromTheViewerIsReadFromThatOne) {
  WithSession([&](Session& s) {
    XClient x;
    ASSERT_TRUE(ViewerOwns(s, x));
    TempFile ownerFile(TEXT);
    XClip owner({"-i", "-quiet", "-selection", "clipboard", ownerFile.path});
    // The bridge gives up PRIMARY as well; that change must not point the
    // viewer at the now empty PRIMARY.
    EXPECT_EQ("AcquireOwner", s.NextName());
    // Clears whatever else the change of owners announced, so that the next message is the answer
    // to GET_FORMATS.
    s.Drain();
    s.Send(clip::Empty(clip::GET_FORMATS));
    clip::Message formats = s.Next();
    ASSERT_EQ(clip::SET_FORMATS, formats.id);
    EXPECT_NE(std::find(formats.formats.begin(), formats.formats.end(), "UTF8_STRING"), formats.formats.end());
    s.Send(clip::GetData("VANTLE_UTF8"));
    EXPECT_EQ(TEXT, s.Next().data);
  });
}

TEST_F(ClipboardBridge, LargeTransferThroughIncrArrivesAsOneMessage) {
  const std::string data = Pattern(20 * 1000 * 1000);
  WithSession([&](Session& s) {
    TempFile ownerFile(data);
    XClip owner({"-i", "-quiet", "-selection", "clipboard", ownerFile.path});
    EXPECT_EQ("AcquireOwner", s.NextName());
    s.Send(clip::Empty(clip::GET_FORMATS));
    EXPECT_EQ(clip::SET_FORMATS, s.Next().id);
    s.Send(clip::GetData("VANTLE_UTF8"));
    // Twenty million bytes pass through the X server piece by piece first, so the wait is much
    // longer than the default five seconds.
    clip::Message m = s.Next(60000);
    // The 3 shows that the viewer gets one whole message, although the X side delivered the data
    // in pieces.
    EXPECT_EQ("SetData(3," + std::to_string(data.size()) + ")", clip::Describe(m));
    EXPECT_TRUE(m.data == data);
  });
}

TEST_F(ClipboardBridge, DisabledBridgeNeitherAnnouncesNorServes) {
  clipboard::Config off;
  off.enabled = false;
  WithSession(
      [&](Session& s) {
        XClient x;
        TempFile ownerFile(TEXT);
        XClip owner({"-i", "-quiet", "-selection", "clipboard", ownerFile.path});
        // The silence checked next proves something only once xclip really owns the selection;
        // before that there would be nothing to announce.
        ASSERT_TRUE(kit::RunUntil([&] { return x.Owner("CLIPBOARD") != None; }));
        EXPECT_TRUE(s.Drain().empty());
        s.Send(clip::Empty(clip::GET_FORMATS));
        // A disabled bridge still answers, with nothing in it, so the viewer is not left waiting.
        EXPECT_EQ("SetFormats[]", s.NextName());
        s.Send(clip::GetData("VANTLE_UTF8"));
        EXPECT_EQ("SetData(0,0)", s.NextName());
        const Window before = x.Owner("CLIPBOARD");
        s.Send(clip::Empty(clip::ACQUIRE_OWNER));
        // Success here means that nothing happens, so there is no event to wait for, only a
        // stretch of time in which the owner must not change.
        kit::RunFor(100);
        EXPECT_EQ(before, x.Owner("CLIPBOARD"));
        s.Send(clip::Empty(clip::GET_CONFIG));
        EXPECT_EQ("SetConfig(0)", s.NextName());
      },
      off);
}

}  // namespace
