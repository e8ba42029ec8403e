// The clipboard protocol endpoint on a session's clipboard channel over a
// real socket pair, with the viewer's side spoken by the test kit: every
// operation's bytes against the protocol table, every message's callback,
// and malformed or oversized messages, which end the clipboard and nothing
// else.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clipboard/protocol/common/clipboard.h"
#include "common/mux/mux.h"
#include "common/mux/queued/packetizedoutputstream.h"
#include "framework/stream/fdstream.h"
#include "tests/kit/channels.h"
#include "tests/kit/clipboard.h"
#include "tests/kit/loop.h"

namespace {

using clipboard::DataPacket;
using clipboard::Formats;
using clipboard::protocol::common::Clipboard;
using kit::Bytes;

// Turns pairs of hex digits into bytes. Spaces only group fields for the reader: "09 07" gives the
// two bytes 9 and 7. Each byte needs both of its digits, since the loop stops when fewer than two
// characters remain and drops a lone last digit.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Hex and text parts of one message, in order.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes T(const std::string& text) { return kit::ToBytes(text); }

// Each callback as a line.
struct Recorder : clipboard::IClipboard::INotify {
  std::vector<std::string> calls;
  // The complete bytes of the latest SetData, kept apart because the recorded line shows only a
  // size for longer data.
  std::string lastData;
  void OnAcquireOwner() override { calls.push_back("AcquireOwner"); }
  void OnReleaseOwner() override { calls.push_back("ReleaseOwner"); }
  void OnChanged() override { calls.push_back("Changed"); }
  void OnGetFormats() override { calls.push_back("GetFormats"); }
  void OnSetFormats(const Formats& f) override {
    std::string s = "SetFormats[";
    // The separator goes before every name but the first, so two names give "SetFormats[a,UNI]"
    // and an empty list gives "SetFormats[]".
    for (size_t i = 0; i < f.size(); ++i) s += (i ? "," : "") + f[i];
    calls.push_back(s + "]");
  }
  void OnGetData(const clipboard::Format& f) override { calls.push_back("GetData(" + f + ")"); }
  void OnSetData(const DataPacket& p) override {
    lastData.assign(reinterpret_cast<const char*>(p.data), p.length);
    // Up to 16 bytes are shown as text, anything longer by its size, which keeps the expected
    // lines and failure output short. Flags and total come first, as in "SetData(3,5,hello)".
    calls.push_back("SetData(" + std::to_string(p.flags) + "," + std::to_string(p.total) + "," +
                    (p.length <= 16 ? lastData : std::to_string(p.length) + " bytes") + ")");
  }
  void OnCancelData() override { calls.push_back("CancelData"); }
  void OnGetConfig() override { calls.push_back("GetConfig"); }
  void OnSetConfig(const clipboard::Config& c) override {
    calls.push_back(c.enabled ? "SetConfig(1)" : "SetConfig(0)");
  }
  void OnAck() override { calls.push_back("Ack"); }
};

// The endpoint as a session sets it up: a queued stream over channel 12 of
// a multiplexer on one end of a socket pair; the viewer on the other end.
struct Session {
  // The order of these members matters: each layer is constructed from the one declared above it,
  // from the descriptor up to the endpoint, and they are destroyed in reverse, so the endpoint
  // goes before the streams it uses.
  stream::posix::fd::Stream link;
  common::mux::Mux mux;
  common::mux::Stream channel;
  common::mux::queued::PacketizedStream queued;
  Clipboard endpoint;
  Recorder notify;
  kit::Channels viewer;
  explicit Session(int fds[2])
      : link(fds[0]), mux(link), channel(mux, 12), queued(channel), endpoint(queued), viewer(kit::FdLink(fds[1])) {
    endpoint.EnableEvents();
    endpoint.AttachNotify(notify);
  }
  // Sends the messages and runs until the endpoint took all of them (or
  // stopped reading).
  void Deliver(const std::vector<Bytes>& messages) {
    for (const Bytes& m : messages) ASSERT_TRUE(viewer.Send(kit::clip::CHANNEL, m));
    // Unread bytes can sit in two places, the socket's receive buffer and the channel's own queue,
    // and both must be empty before the messages count as taken. The check for an ended endpoint
    // comes first because it no longer reads, so its queue may never drain.
    kit::RunUntil([&] {
      int pending = 0;
      ioctl(link.GetInput().GetFd(), FIONREAD, &pending);
      return endpoint.IsEnded() || (pending == 0 && channel.GetInput().Queued() == 0);
    });
    kit::Settle(3);
  }
};

// Runs the body inside the loop with a fresh session on a non-blocking socket pair. The session is
// a local of the lambda, so it is gone before the two descriptors are closed below.
void WithSession(const std::function<void(Session&)>& body) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds));
  kit::RunInLoop([&] {
    Session s(fds);
    body(s);
  });
  close(fds[0]);
  close(fds[1]);
}

// The packet points into `data` without copying it, so the string must outlive the packet's use. A
// temporary made from a literal lasts until the end of the full expression, which is enough when
// the packet is built right in the SetData call. `total` is separate from the length so that the
// two can differ.
DataPacket Packet(uint32_t flags, const std::string& data, uint32_t total) {
  DataPacket p;
  p.flags = flags;
  p.data = reinterpret_cast<const uint8_t*>(data.data());
  p.length = data.size();
  p.total = total;
  return p;
}

struct WriteCase {
  std::string name;
  // A std::function rather than a function pointer, because some cases capture the test's local
  // string.
  std::function<void(Clipboard&)> call;
  Bytes wire;
};

TEST(ClipboardEndpoint, WritesEachOperationAsItsTableBytes) {
  const std::string five = "h\xC3\xA9ll";  // 5 bytes, not all ASCII
  // Each message is an id byte followed by its fields, with 32-bit numbers least significant byte
  // first: 0b000000 is 11, the length of VANTLE_UTF8. In SetData, flag value 1 adds a field for
  // the total. With flags 3 it is written; with flags 2 the 99 passed in must not appear on the
  // wire.
  const std::vector<WriteCase> cases = {
      {"AcquireOwner", [](Clipboard& c) { c.AcquireOwner(); }, Hex("00")},
      {"ReleaseOwner", [](Clipboard& c) { c.ReleaseOwner(); }, Hex("01")},
      {"Changed", [](Clipboard& c) { c.Changed(); }, Hex("02")},
      {"GetFormats", [](Clipboard& c) { c.GetFormats(); }, Hex("03")},
      {"SetFormats of two names",
       [](Clipboard& c) {
         c.SetFormats({"VANTLE_UTF8", "UTF8_STRING"});
       },
       Cat({Hex("04 02000000 0b000000"), T("VANTLE_UTF8"), Hex("0b000000"), T("UTF8_STRING")})},
      {"SetFormats of none", [](Clipboard& c) { c.SetFormats({}); }, Hex("04 00000000")},
      {"GetData", [](Clipboard& c) { c.GetData("VANTLE_UTF8"); }, Cat({Hex("05 0b000000"), T("VANTLE_UTF8")})},
      {"SetData first and last", [&](Clipboard& c) { c.SetData(Packet(3, five, 5)); },
       Cat({Hex("06 03000000 05000000 05000000"), T(five)})},
      {"SetData last only has no total", [&](Clipboard& c) { c.SetData(Packet(2, five, 99)); },
       Cat({Hex("06 02000000 05000000"), T(five)})},
      {"SetData without data", [](Clipboard& c) { c.SetData(DataPacket()); }, Hex("06 00000000 00000000")},
      {"CancelData", [](Clipboard& c) { c.CancelData(); }, Hex("07")},
      {"GetConfig", [](Clipboard& c) { c.GetConfig(); }, Hex("08")},
      {"SetConfig disabled", [](Clipboard& c) { c.SetConfig(clipboard::Config{false}); }, Hex("09 00")},
      {"SetConfig enabled", [](Clipboard& c) { c.SetConfig(clipboard::Config{true}); }, Hex("09 01")},
      {"Ack", [](Clipboard& c) { c.Ack(); }, Hex("0a")},
  };
  // All cases share one session, so each message must be received before the next is written. A
  // failed ASSERT leaves the lambda and thereby skips the remaining cases.
  WithSession([&](Session& s) {
    for (const WriteCase& c : cases) {
      SCOPED_TRACE(c.name);
      c.call(s.endpoint);
      std::optional<Bytes> got = s.viewer.Receive(kit::clip::CHANNEL);
      ASSERT_TRUE(got);
      EXPECT_EQ(c.wire, *got);
    }
  });
}

TEST(ClipboardEndpoint, GoldenSizesOfTheFormatListAndData) {
  WithSession([&](Session& s) {
    s.endpoint.SetFormats({"VANTLE_UTF8", "UTF8_STRING"});
    s.endpoint.SetData(Packet(3, "abcde", 5));
    // 35 is 1 for the id, 4 for the count and twice 4 + 11 for a length and its name.
    EXPECT_EQ(35u, s.viewer.Receive(kit::clip::CHANNEL)->size());
    // 18 is 1 for the id, 4 each for flags, total and length, and 5 for the data.
    EXPECT_EQ(18u, s.viewer.Receive(kit::clip::CHANNEL)->size());
  });
}

struct ReadCase {
  std::string name;
  Bytes wire;
  // The callbacks expected in order; an empty list means the message is skipped without ending the
  // endpoint.
  std::vector<std::string> calls;
};

TEST(ClipboardEndpoint, DeliversEachMessageAsItsCallback) {
  // Where flag value 1 is not set, the callback reports a total of 0. The name with a zero byte
  // has length 3 on the wire (61 00 62) but arrives as "a".
  const std::vector<ReadCase> cases = {
      {"AcquireOwner", Hex("00"), {"AcquireOwner"}},
      {"ReleaseOwner", Hex("01"), {"ReleaseOwner"}},
      {"Changed", Hex("02"), {"Changed"}},
      {"GetFormats", Hex("03"), {"GetFormats"}},
      {"SetFormats", Cat({Hex("04 02000000 01000000"), T("a"), Hex("03000000"), T("UNI")}), {"SetFormats[a,UNI]"}},
      {"SetFormats empty", Hex("04 00000000"), {"SetFormats[]"}},
      {"SetFormats name stops at a zero byte", Hex("04 01000000 03000000 61 00 62"), {"SetFormats[a]"}},
      {"GetData", Cat({Hex("05 0b000000"), T("VANTLE_UTF8")}), {"GetData(VANTLE_UTF8)"}},
      {"SetData with total", Cat({Hex("06 03000000 05000000 05000000"), T("hello")}), {"SetData(3,5,hello)"}},
      {"SetData without total", Cat({Hex("06 02000000 02000000"), T("lo")}), {"SetData(2,0,lo)"}},
      {"SetData empty", Hex("06 00000000 00000000"), {"SetData(0,0,)"}},
      {"CancelData", Hex("07"), {"CancelData"}},
      {"GetConfig", Hex("08"), {"GetConfig"}},
      {"SetConfig any non-zero is enabled", Hex("09 07"), {"SetConfig(1)"}},
      {"SetConfig zero", Hex("09 00"), {"SetConfig(0)"}},
      {"Ack", Hex("0a"), {"Ack"}},
      {"unknown ids are ignored", Hex("0b"), {}},
      {"unknown id with a body", Hex("ff 01 02 03"), {}},
      {"bytes after the body are ignored", Hex("09 01 ff ff"), {"SetConfig(1)"}},
  };
  WithSession([&](Session& s) {
    for (const ReadCase& c : cases) {
      SCOPED_TRACE(c.name);
      // The session and its recorder are shared by all cases, so calls left from the previous one
      // must go first.
      s.notify.calls.clear();
      s.Deliver({c.wire});
      EXPECT_FALSE(s.endpoint.IsEnded());
      EXPECT_EQ(c.calls, s.notify.calls);
    }
  });
}

TEST(ClipboardEndpoint, LargeDataArrivesWholeInOneCallback) {
  std::string data(1 << 20, '\0');
  // The first term repeats every 256 bytes, and the second adds one for each 4096-byte block: byte
  // 0 is 0 and byte 4096 is 1. The 256 blocks therefore all differ, and a lost, repeated or
  // swapped block shows in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + (i >> 12));
  WithSession([&](Session& s) {
    s.Deliver({kit::clip::SetData(3, data, uint32_t(data.size()))});
    ASSERT_EQ(std::vector<std::string>{"SetData(3,1048576,1048576 bytes)"}, s.notify.calls);
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of a megabyte each.
    EXPECT_TRUE(s.notify.lastData == data);
    // The next small message still reads (the buffer shrank back).
    s.notify.calls.clear();
    s.Deliver({kit::clip::Empty(kit::clip::CHANGED)});
    EXPECT_EQ(std::vector<std::string>{"Changed"}, s.notify.calls);
  });
}

TEST(ClipboardEndpoint, LongFormatListKeepsItsFirstNames) {
  std::vector<std::string> names;
  // Six names more than the limit. Each is its own index, so the comparison shows which were kept
  // as well as how many.
  for (uint32_t i = 0; i < clipboard::MAX_FORMATS + 6; ++i) names.push_back(std::to_string(i));
  struct Keep : Recorder {
    Formats got;
    void OnSetFormats(const Formats& f) override { got = f; }
  };
  WithSession([&](Session& s) {
    Keep keep;
    s.endpoint.AttachNotify(keep);
    s.Deliver({kit::clip::SetFormats(names)});
    // The expectation is the same list cut to the limit: surplus names are dropped from the end,
    // and the message is still accepted.
    names.resize(clipboard::MAX_FORMATS);
    EXPECT_EQ(names, keep.got);
    EXPECT_FALSE(s.endpoint.IsEnded());
  });
}

struct MalformedCase {
  std::string name;
  Bytes wire;
};

TEST(ClipboardEndpoint, MalformedMessageEndsOnlyTheClipboard) {
  // Every case claims or needs more bytes than it carries. The GetData case guards against
  // overflow: 5 + 0xFFFFFFFF wraps to 4 in 32 bits, which would pass a check against the 9 bytes
  // present. The first-chunk SetData has a single field after its flags where both a total and a
  // length are due.
  const std::vector<MalformedCase> cases = {
      {"SetFormats without its count", Hex("04 02 00")},
      {"SetFormats count above the names present", Cat({Hex("04 02000000 01000000"), T("a")})},
      {"SetFormats count that cannot fit", Hex("04 ffffffff 00000000")},
      {"SetFormats name longer than the rest", Cat({Hex("04 01000000 05000000"), T("abc")})},
      {"GetData without its length", Hex("05 01")},
      {"GetData length 0xFFFFFFFF in 9 bytes", Hex("05 ffffffff 41424344")},
      {"SetData without its length", Hex("06 03000000")},
      {"SetData first chunk without its total", Hex("06 01000000 00000000")},
      {"SetData length above the data", Cat({Hex("06 02000000 ffffffff"), T("abcd")})},
      {"SetConfig without its byte", Hex("09")},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An ended endpoint reads no more, so each case needs a session of its own.
    WithSession([&](Session& s) {
      // The valid Changed behind the malformed message is a probe: had the endpoint gone on
      // reading, it would show up among the recorded calls.
      s.Deliver({c.wire, kit::clip::Empty(kit::clip::CHANGED)});
      EXPECT_TRUE(s.endpoint.IsEnded());
      EXPECT_TRUE(waitable::WaitFor(s.endpoint.Ended(), false));
      EXPECT_FALSE(s.endpoint.EventsEnabled());
      // The streamed part is evaluated only when the expectation fails, so front() is never called
      // on an empty list.
      EXPECT_TRUE(s.notify.calls.empty()) << s.notify.calls.front();
      // The session goes on: the connection is open and the endpoint still
      // writes to the viewer.
      EXPECT_FALSE(s.mux.IsEnded());
      // Only reading has ended; an operation called now must still reach the viewer as its usual
      // byte.
      s.endpoint.Changed();
      std::optional<Bytes> got = s.viewer.Receive(kit::clip::CHANNEL);
      ASSERT_TRUE(got);
      EXPECT_EQ(Hex("02"), *got);
    });
  }
}

TEST(ClipboardEndpoint, EndOfTheSessionStopsReading) {
  WithSession([&](Session& s) {
    ASSERT_TRUE(s.viewer.SendEnd(kit::clip::CHANNEL));
    ASSERT_TRUE(kit::RunUntil([&] { return s.endpoint.IsEnded(); }));
    // Unlike a malformed message, the end sent by the viewer ends the multiplexer along with the
    // endpoint.
    EXPECT_TRUE(s.mux.IsEnded());
    EXPECT_FALSE(s.endpoint.EventsEnabled());
  });
}

// A message stream that hands out queued messages whole, as a channel does,
// including an empty one and one that only announces its size.
class MessageInput : public stream::IWaitableInputStream {
 public:
  std::deque<std::string> messages;
  uint64_t announced = 0;  // next read raises PacketizedReadException(announced)
  uint64_t reads = 0;
  // Set once and never reset, so the input stays ready even with nothing to hand out. An endpoint
  // that kept its events enabled would be called again and again, which the read count reveals.
  MessageInput() { m_ready.Set(); }
  void Read(buffer::VarBuffer& b) override {
    // Counted before anything can throw, so failed reads are included.
    ++reads;
    // `announced` is not cleared, so every read raises it again, whatever the buffer's size.
    if (announced) throw stream::PacketizedReadException(announced);
    if (messages.empty()) throw stream::WouldBlockException();
    // A message that does not fit stays in the queue and only its size is raised, so the reader
    // can make room and read again. An empty message always fits: the read returns normally with
    // nothing added.
    if (messages.front().size() > b.Room()) throw stream::PacketizedReadException(messages.front().size());
    memcpy(b.End(), messages.front().data(), messages.front().size());
    b.AddFilled(messages.front().size());
    messages.pop_front();
  }
  waitable::WaitObject AsWaitObject() override { return m_ready.AsWaitObject(); }

 private:
  waitable::FastEvent m_ready;
};

class NullOutput : public stream::IWaitableOutputStream {
 public:
  // Reports the whole buffer as written, so no output is ever left pending.
  uint64_t Write(const buffer::Buffer& b) override { return b.Size(); }
  waitable::WaitObject AsWaitObject() override { return READY.AsWaitObject(); }
  waitable::Ready READY;
};

struct BoundCase {
  std::string name;
  std::deque<std::string> messages;
  // Zero turns the announcement off, and the queued messages are used instead.
  uint64_t announced;
};

TEST(ClipboardEndpoint, EmptyOrOversizedMessageEndsTheClipboardWithoutAllocating) {
  // The first case queues one message of no bytes, which differs from an empty queue, where the
  // read would block. The last size needs 64 bits: cut to 32 it would be 13 and look like a small
  // message.
  const std::vector<BoundCase> cases = {
      {"empty message", {std::string()}, 0},
      {"announced above the limit", {}, clipboard::protocol::common::MAX_MESSAGE_SIZE + 1},
      {"announced 4 GiB", {}, 0xFFFFFFFFull + 14},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    kit::RunInLoop([&] {
      MessageInput in;
      NullOutput out;
      in.messages = c.messages;
      in.announced = c.announced;
      stream::WaitableIOStream s(in, out);
      Clipboard endpoint(s);
      Recorder notify;
      // The input is ready from the start, so the recorder is attached before reading is enabled.
      endpoint.AttachNotify(notify);
      endpoint.EnableEvents();
      kit::Settle(5);
      EXPECT_TRUE(endpoint.IsEnded());
      EXPECT_TRUE(notify.calls.empty());
      // Reading stopped at once: the always-ready input is not read again.
      EXPECT_EQ(1u, in.reads);
    });
  }
}

}  // namespace
