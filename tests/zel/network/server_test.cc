// The network display server with viewers on loopback that speak the display
// protocol through the viewer-side kit (plain TCP, or TLS through a plain
// OpenSSL client), a checking upstream in place of the capture, and strace
// as the oracle for the socket options.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/tcp/acceptloop.h"
#include "tests/kit/channels.h"
#include "tests/kit/display.h"
#include "tests/kit/loop.h"
#include "tests/kit/transport_client.h"
#include "tests/support/logcapture.h"
#include "tests/support/process.h"
#include "tests/zel/support/fakedisplay.h"
#include "tests/zel/support/passthrough.h"
#include "zel/network/server/client.h"
#include "zel/network/server/server.h"
#include "zel/pipeline/pipeline.h"

namespace {

using common::graphics::Extent;
using common::graphics::Point;
using common::graphics::Rectangle;
using zel::network::server::Client;
using zel::network::server::Server;
namespace display = kit::display;

// Shared by the server's framebuffer, the expected frames and the viewers' pictures. The width is
// eight 8-pixel columns, which the TLS test walks through with its updates.
const uint32_t W = 64, H = 48;

// One viewer: its link, the kit's channels over it and its picture.
class Viewer {
 public:
  // No thread is needed here, unlike in Tls(): the kernel completes a TCP connect from the listen
  // backlog, before the server's loop has accepted it.
  static std::unique_ptr<Viewer> Plain(uint16_t port) {
    std::unique_ptr<Viewer> v(new Viewer);
    v->m_fd = kit::ConnectLoopback(port);
    EXPECT_GE(v->m_fd, 0);
    v->m_channels.reset(new kit::Channels(kit::FdLink(v->m_fd)));
    return v;
  }
  // The handshake runs in a thread while the server's loop runs here.
  static std::unique_ptr<Viewer> Tls(uint16_t port) {
    std::unique_ptr<Viewer> v(new Viewer);
    v->m_tls.reset(new kit::TransportClient);
    // -1 while the handshake runs, then 0 for failure or 1 for success, so the loop below stops on
    // either outcome.
    std::atomic<int> connected{-1};
    kit::TransportClient* c = v->m_tls.get();
    std::thread t([c, port, &connected] {
      kit::TransportClient::Options o;
      o.tls = true;
      connected = c->Connect(port, o) ? 1 : 0;
    });
    kit::RunUntil([&] { return connected >= 0; }, 10000);
    // The thread writes to a local variable by reference, so it has to be finished before this
    // function returns.
    t.join();
    EXPECT_EQ(1, connected.load());
    v->m_channels.reset(new kit::Channels(kit::ClientLink(*c)));
    return v;
  }
  ~Viewer() { Close(); }

  kit::Channels& Channels() { return *m_channels; }
  // Applies the next update to the picture but does not acknowledge it; that is left to the
  // caller. Returns nothing on a timeout or a malformed message.
  std::optional<display::Primitive> NextPrimitive(int timeoutMs = 5000) {
    std::optional<kit::Bytes> m = m_channels->Receive(display::PRIMITIVES, timeoutMs);
    if (!m) return std::nullopt;
    std::optional<display::Primitive> p = display::ParsePrimitive(*m);
    EXPECT_TRUE(p.has_value()) << "a malformed primitive";
    if (p) {
      EXPECT_TRUE(m_canvas.Apply(*p)) << "a primitive outside the picture";
    }
    return p;
  }
  // The next primitive that covers the area (a still-image stage widens it
  // to its blocks); others before it (the fan-out's repaints of areas
  // refused earlier) are acknowledged and skipped.
  std::optional<display::Primitive> NextPrimitiveCovering(const Rectangle& r, int timeoutMs = 5000) {
    for (;;) {
      std::optional<display::Primitive> p = NextPrimitive(timeoutMs);
      // The update has to contain the whole of r: for (8, 8, 16 × 16), an update of (0, 0, 32 ×
      // 32) will do and (16, 8, 16 × 16) will not. The timeout starts afresh for each update
      // skipped, and the one returned is still to be acknowledged.
      if (!p || (p->x <= uint32_t(r.x) && p->y <= uint32_t(r.y) && p->x + p->width >= r.x + r.width &&
                 p->y + p->height >= r.y + r.height))
        return p;
      Ack(p->id, 0);
    }
  }
  // The size, then the whole frame, which matches the framebuffer; acked.
  void ExpectWholeFrame(const kit::TightImage& fb) {
    std::optional<kit::Bytes> size = m_channels->Receive(display::SIZE);
    ASSERT_TRUE(size.has_value());
    std::optional<display::Size> s = display::ParseSizeAnnounce(*size);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(W, s->width);
    EXPECT_EQ(H, s->height);
    // The picture needs its size before the first update is applied, or that update would fall
    // outside it.
    m_canvas.Resize(s->width, s->height);
    // Takes the very first update, with no skipping: a viewer that has just joined must get the
    // full frame before anything else.
    std::optional<display::Primitive> p = NextPrimitive();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(Rectangle(0, 0, W, H), Rectangle(p->x, p->y, p->width, p->height));
    ExpectPicture(fb);
    Ack(p->id, 0);
  }
  // The same through a pipeline's still-image stage: JPEG, close to it.
  void ExpectWholeJpegFrame(const kit::TightImage& fb) {
    std::optional<kit::Bytes> size = m_channels->Receive(display::SIZE);
    ASSERT_TRUE(size.has_value());
    std::optional<display::Size> s = display::ParseSizeAnnounce(*size);
    ASSERT_TRUE(s.has_value());
    m_canvas.Resize(s->width, s->height);
    // Accepts an update larger than the frame, since the encoder may widen it to its blocks.
    std::optional<display::Primitive> p = NextPrimitiveCovering(Rectangle(0, 0, W, H));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(display::JPEG, p->format);
    Ack(p->id, 0);
    // JPEG does not return exact pixels, so closeness is measured as a signal-to-noise ratio in
    // decibels instead of comparing for equality.
    EXPECT_GT(PsnrTo(fb), 30.0);
  }
  // Acknowledges what arrives until nothing has come for a while.
  void AckAll(int quietMs = 200) {
    while (std::optional<display::Primitive> p = NextPrimitive(quietMs)) Ack(p->id, 0);
  }
  double PsnrTo(const kit::TightImage& fb) const {
    std::vector<uint32_t> want;
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x) want.push_back(fb.At(x, y));
    return display::Psnr(m_canvas.Pixels(), want);
  }
  // Reports the first wrong pixel only, so a wholly wrong picture does not flood the log.
  void ExpectPicture(const kit::TightImage& fb) {
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x)
        if (m_canvas.At(x, y) != fb.At(x, y)) {
          ADD_FAILURE() << "pixel " << x << "," << y;
          return;
        }
  }
  void Ack(uint32_t wireId, uint32_t value) { EXPECT_TRUE(m_channels->SendAcks({{wireId, value}})); }
  void RequestSize(uint32_t w, uint32_t h) { EXPECT_TRUE(m_channels->Send(display::SIZE, display::SizeRequest(w, h))); }
  // The channels go first because their link uses the TLS client or the descriptor released after
  // them. Clearing the descriptor makes a second call, such as the destructor's after a test has
  // closed the viewer, do nothing. Channels() must not be used afterwards.
  void Close() {
    m_channels.reset();
    m_tls.reset();
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }
  int Fd() const { return m_fd; }

 private:
  Viewer() = default;
  // Stays -1 for a TLS viewer, whose connection belongs to m_tls.
  int m_fd = -1;
  std::unique_ptr<kit::TransportClient> m_tls;
  std::unique_ptr<kit::Channels> m_channels;
  display::Canvas m_canvas;
};

// A server at a free port over a 64 × 48 pattern, told its size, with the
// checking upstream attached.
struct Served {
  explicit Served(bool tls = false, Server::IClientDisplayDecoratorFactory* factory = nullptr)
      : fb(W, H, W), server(0, factory, tls, &fb), up(server) {
    server.AsDisplaySurface().AsSizeManager().SurfaceResize(Extent(W, H));
  }
  // Sends the framebuffer's own pixels for r, so a viewer that applies the update still has a
  // picture equal to fb.
  void Render(zel::IAction::Id id, const Rectangle& r) { up.Render(id, zel::BltRef(r, Point(), zel::BufferImage(fb))); }
  // Runs the loop until the count is exactly n, and returns false if that does not happen in time.
  bool Clients(size_t n) {
    return kit::RunUntil([&] { return server.GetClientCount() == n; });
  }
  // A plain viewer that joined as the n-th and received the whole frame.
  std::unique_ptr<Viewer> Join(size_t n) {
    // n is the total expected after joining. The wait comes before any reading because the server
    // accepts the viewer only while its loop runs.
    std::unique_ptr<Viewer> v = Viewer::Plain(server.GetPort());
    EXPECT_TRUE(Clients(n));
    v->ExpectWholeFrame(fb);
    return v;
  }

  // The order matters: the server is given a pointer to fb and the upstream attaches to the
  // server, so they are built in this order and destroyed in reverse.
  kit::TightImage fb;
  Server server;
  kit::Upstream up;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(NetworkServer, TheFirstViewerGatesAndTheNextTakesOverWhenItLeaves) {
  kit::RunInLoop([] {
    kit::LogCapture log(3);
    Served s;
    std::unique_ptr<Viewer> a = s.Join(1);
    std::unique_ptr<Viewer> b = s.Join(2);
    std::string messages = log.TakeMessages();
    EXPECT_TRUE(Contains(messages, "non-blocking connection\n")) << messages;
    EXPECT_TRUE(Contains(messages, "Added connection (1 connected)\n")) << messages;
    EXPECT_TRUE(Contains(messages, "Added connection (2 connected)\n")) << messages;

    // Both receive an update; the first one's answer goes up, at once.
    s.Render(1, Rectangle(8, 8, 16, 16));
    std::optional<display::Primitive> pa = a->NextPrimitive(), pb = b->NextPrimitive();
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(Rectangle(8, 8, 16, 16), Rectangle(pb->x, pb->y, pb->width, pb->height));
    b->ExpectPicture(s.fb);
    // The second viewer answers first, and with a refusal. Nothing may go up for 50 ms, which
    // shows that its answer neither completes the update nor spoils it.
    b->Ack(pb->id, display::NOACTION);
    kit::RunFor(50);
    EXPECT_FALSE(s.up.Answered(1));
    a->Ack(pa->id, 5);
    ASSERT_TRUE(kit::RunUntil([&] { return s.up.Answered(1); }));
    EXPECT_NE(zel::NOACTION, s.up.AnswerOf(1));
    // Only a lower bound: the answer that goes up need not equal the 5 the viewer sent.
    EXPECT_GE(s.up.AnswerOf(1), 5u);

    // Only the first is heard asking for a size.
    b->RequestSize(100, 100);
    a->RequestSize(320, 200);
    ASSERT_TRUE(kit::RunUntil([&] { return !s.up.resizes.empty(); }));
    kit::RunFor(50);
    EXPECT_EQ(std::vector<Extent>{Extent(320, 200)}, s.up.resizes);

    a->Close();
    ASSERT_TRUE(s.Clients(1));
    EXPECT_TRUE(Contains(log.TakeMessages(), "Removed connection (1 connected)\n"));
    // The same viewer that was ignored above is heard now, and its answer alone completes the next
    // update.
    b->RequestSize(640, 480);
    ASSERT_TRUE(kit::RunUntil([&] { return s.up.resizes.size() == 2; }));
    EXPECT_EQ(Extent(640, 480), s.up.resizes.back());
    s.Render(2, Rectangle(0, 0, 4, 4));
    pb = b->NextPrimitiveCovering(Rectangle(0, 0, 4, 4));
    ASSERT_TRUE(pb.has_value());
    b->Ack(pb->id, 7);
    ASSERT_TRUE(kit::RunUntil([&] { return s.up.Answered(2); }));
    EXPECT_GE(s.up.AnswerOf(2), 7u);
  });
}

TEST(NetworkServer, AViewerWhoseConnectionEndsGoesAlone) {
  struct Row {
    const char* what;
    std::function<void(Viewer&)> end;
  } rows[] = {
      {"closes", [](Viewer& v) { v.Close(); }},
      {"resets",
       [](Viewer& v) {
         // Lingering for zero seconds makes close() send a reset instead of the orderly end of the
         // first row.
         struct linger l = {1, 0};
         setsockopt(v.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
         v.Close();
       }},
      {"sends the end marker", [](Viewer& v) { v.Channels().SendEnd(display::ACKNOWLEDGEMENTS); }},
      {"acknowledges an id beyond the table", [](Viewer& v) { v.Ack(0x8000, 0); }},
      {"sends a malformed size message",
       [](Viewer& v) {
         v.Channels().Send(display::SIZE, kit::Bytes{0x0C, 1, 1});
       }},
      {"declares a packet above the bound",
       [](Viewer& v) {
         v.Channels().SendRaw(kit::Bytes{0xFF, 0xFF, 0xFF, 0xFF});
       }},
  };
  // Each row gets a loop, a server and two viewers of its own, so what one ending leaves behind
  // cannot affect the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kit::RunInLoop([&] {
      kit::LogCapture log(3);
      Served s;
      std::unique_ptr<Viewer> a = s.Join(1);
      std::unique_ptr<Viewer> b = s.Join(2);

      // The viewer that ends is the first, whose answers the server waits for. The update after it
      // therefore also checks that the remaining viewer has taken over and the upstream is not
      // left waiting.
      row.end(*a);
      ASSERT_TRUE(s.Clients(1));
      EXPECT_TRUE(Contains(log.TakeMessages(), "Removed connection (1 connected)\n"));
      s.Render(1, Rectangle(0, 0, 8, 8));
      std::optional<display::Primitive> p = b->NextPrimitiveCovering(Rectangle(0, 0, 8, 8));
      ASSERT_TRUE(p.has_value());
      b->Ack(p->id, 0);
      EXPECT_TRUE(kit::RunUntil([&] { return s.up.Answered(1); }));
    });
  }
}

TEST(NetworkServer, ASilentTlsViewerIsDroppedWhileAnotherKeepsReceiving) {
  kit::RunInLoop([] {
    kit::TestClock clock;
    Served s(true);
    std::unique_ptr<Viewer> a = Viewer::Tls(s.server.GetPort());
    ASSERT_TRUE(s.Clients(1));
    a->ExpectWholeFrame(s.fb);
    // Connects but never starts the handshake, so the server counts it among the handshakes and
    // not among the clients.
    int silent = kit::TcpConnect(s.server.GetPort());
    ASSERT_TRUE(kit::RunUntil([&] { return s.server.GetHandshakeCount() == 1; }));

    // Six seconds of the server's clock in steps of 100 ms: an update each.
    typedef std::chrono::steady_clock Clock;
    // Real time, not the test clock: the longest gap between two updates shows whether the pending
    // handshake ever held up the loop.
    Clock::time_point last = Clock::now();
    Clock::duration longest{};
    for (zel::IAction::Id id = 1; id <= 60; ++id) {
      // Moves an 8-pixel block across the picture: x is 8 for id 1, 56 for id 7 and back to 0 for
      // id 8.
      s.Render(id, Rectangle(int32_t(id % 8) * 8, 0, 8, 8));
      std::optional<display::Primitive> p = a->NextPrimitive(2000);
      ASSERT_TRUE(p.has_value()) << "update " << id;
      longest = std::max(longest, Clock::now() - last);
      last = Clock::now();
      a->Ack(p->id, 0);
      ASSERT_TRUE(kit::RunUntil([&] { return s.up.Answered(id); }));
      // Sixty steps of 100 ms make the six seconds in which the silent viewer has to be dropped.
      clock.AdvanceMs(100);
    }
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count(), 1000);
    a->ExpectPicture(s.fb);

    EXPECT_TRUE(kit::RunUntil([&] {
      char c;
      // Zero means the server has closed the connection; while it is open and silent the call
      // returns -1. It must not block, since the server's loop runs in this same thread.
      return recv(silent, &c, 1, MSG_DONTWAIT) == 0;
    })) << "the silent viewer is still connected";
    EXPECT_EQ(0u, s.server.GetHandshakeCount());
    EXPECT_EQ(1u, s.server.GetClientCount());
    close(silent);
  });
}

// Wraps each viewer in a pass-through stage, as the application puts a
// pipeline in front of it, and checks it gets each viewer back.
class PassThroughFactory : public Server::IClientDisplayDecoratorFactory {
 public:
  zel::IDisplay* Create(Client* client) override {
    m_made.emplace_back(new Made(client));
    // The address of the stage is what the server later hands to Destroy(). Each Made is allocated
    // separately, so the address stays valid when the vector grows.
    return &m_made.back()->stage;
  }
  Client* Destroy(zel::IDisplay* display) override {
    for (auto it = m_made.begin(); it != m_made.end(); ++it) {
      if (&(*it)->stage != display) continue;
      // Copied out first, because erasing the entry frees the structure that holds the pointer.
      Client* c = (*it)->client;
      m_made.erase(it);
      ++destroyed;
      return c;
    }
    ADD_FAILURE() << "a display the factory never made";
    return nullptr;
  }
  size_t Live() const { return m_made.size(); }
  int destroyed = 0;

 private:
  struct Made {
    explicit Made(Client* c) : client(c), stage(*c) {}
    Client* client;
    kit::PassThrough stage;
  };
  std::vector<std::unique_ptr<Made>> m_made;
};

TEST(NetworkServer, TheFactorysDisplaysStandInFrontOfTheViewersAndGoWithThem) {
  kit::RunInLoop([] {
    PassThroughFactory factory;
    // Declared outside the inner block so that the viewers outlive the server and b can still see
    // its connection end.
    std::unique_ptr<Viewer> a, b;
    {
      Served s(false, &factory);
      a = s.Join(1);
      b = s.Join(2);
      EXPECT_EQ(2u, factory.Live());

      a->Close();
      ASSERT_TRUE(s.Clients(1));
      EXPECT_EQ(1, factory.destroyed);
      s.Render(1, Rectangle(0, 0, 8, 8));
      std::optional<display::Primitive> p = b->NextPrimitiveCovering(Rectangle(0, 0, 8, 8));
      ASSERT_TRUE(p.has_value());
      b->Ack(p->id, 0);
      EXPECT_TRUE(kit::RunUntil([&] { return s.up.Answered(1); }));
    }
    // The server took the last viewer's display down with it.
    EXPECT_EQ(0u, factory.Live());
    // One display was given back when a left, the other when the server was destroyed with b still
    // connected.
    EXPECT_EQ(2, factory.destroyed);
    EXPECT_TRUE(b->Channels().WaitEnded());
  });
}

// What the application does: a pipeline of its own in front of each viewer.
class PipelineFactory : public Server::IClientDisplayDecoratorFactory {
 public:
  explicit PipelineFactory(uint32_t flags) : m_flags(flags) {}
  // Has to be called before the first viewer joins: Create() dereferences the pointer, and the
  // image must live as long as the pipelines that use it.
  void SetFramebuffer(const zel::Image& fb) { m_pFramebuffer = &fb; }
  zel::IDisplay* Create(Client* client) override {
    std::unique_ptr<zelutils::server::Pipeline> p(new zelutils::server::Pipeline(*client, m_flags));
    p->Init(*m_pFramebuffer);
    m_made.push_back({std::move(p), client});
    // Points at the pipeline itself and not at the vector's entry, so it survives the entries
    // being moved as the vector grows.
    return m_made.back().pipeline.get();
  }
  Client* Destroy(zel::IDisplay* display) override {
    for (auto it = m_made.begin(); it != m_made.end(); ++it) {
      if (it->pipeline.get() != display) continue;
      Client* c = it->client;
      // The pipeline is terminated while it is still in the list; erasing the entry then deletes
      // it, and the client goes back to the server.
      it->pipeline->Terminate();
      m_made.erase(it);
      return c;
    }
    ADD_FAILURE() << "a display the factory never made";
    return nullptr;
  }
  size_t Live() const { return m_made.size(); }

 private:
  struct Made {
    std::unique_ptr<zelutils::server::Pipeline> pipeline;
    Client* client;
  };
  const uint32_t m_flags;
  const zel::Image* m_pFramebuffer = nullptr;
  std::vector<Made> m_made;
};

TEST(NetworkServer, EachViewerHasAPipelineOfItsOwn) {
  // Repair, JPEG at the lossy quality and the port multiplexer, as by default
  // for an area that is not changing all the time.
  using namespace zelutils::server;
  PipelineFactory factory(PIPELINE_REPAIR | PIPELINE_CODECS | PIPELINE_CODECS_JPEG | PIPELINE_CODECS_LOSSY |
                          PIPELINE_MUX);
  kit::RunInLoop([&] {
    Served s(false, &factory);
    // The framebuffer is part of Served, so it can be set only once that exists, and must be
    // before the first viewer connects.
    factory.SetFramebuffer(s.fb);
    // Join() would not do here, as it expects the exact pixels and the pipeline sends JPEG.
    std::unique_ptr<Viewer> a = Viewer::Plain(s.server.GetPort());
    ASSERT_TRUE(s.Clients(1));
    a->ExpectWholeJpegFrame(s.fb);
    std::unique_ptr<Viewer> b = Viewer::Plain(s.server.GetPort());
    ASSERT_TRUE(s.Clients(2));
    b->ExpectWholeJpegFrame(s.fb);
    EXPECT_EQ(2u, factory.Live());
    // The fan-out primes each viewer too.
    a->AckAll();
    b->AckAll();

    s.Render(1, Rectangle(8, 8, 16, 16));
    for (Viewer* v : {a.get(), b.get()}) {
      std::optional<display::Primitive> p = v->NextPrimitiveCovering(Rectangle(8, 8, 16, 16));
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(display::JPEG, p->format);
      v->Ack(p->id, 0);
    }
    ASSERT_TRUE(kit::RunUntil([&] { return s.up.Answered(1); }));
    EXPECT_NE(zel::NOACTION, s.up.AnswerOf(1));

    a->Close();
    ASSERT_TRUE(s.Clients(1));
    EXPECT_EQ(1u, factory.Live());
    s.Render(2, Rectangle(0, 0, 8, 8));
    std::optional<display::Primitive> p = b->NextPrimitiveCovering(Rectangle(0, 0, 8, 8));
    ASSERT_TRUE(p.has_value());
    b->Ack(p->id, 0);
    ASSERT_TRUE(kit::RunUntil([&] { return s.up.Answered(2); }));
    EXPECT_GT(b->PsnrTo(s.fb), 30.0);
  });
  // The server went with the loop's lambda, and b's pipeline with it; the factory outlives both
  // because it is declared outside.
  EXPECT_EQ(0u, factory.Live());
}

TEST(NetworkServer, LatencyIsHalfTheKernelsRoundTripIn64Bits) {
  struct Row {
    uint32_t rttMicroseconds;
    // Half of a microsecond is 500 ns, so the result is the round trip times 500: 3000 gives
    // 1500000. A round trip of 1 must give 500 and not 0, so halving comes after the conversion,
    // and the largest input needs more than 32 bits.
    uint64_t ns;
  } rows[] = {{3000, 1500000}, {0, 0}, {1, 500}, {0xFFFFFFFF, 2147483647500ull}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rttMicroseconds);
    EXPECT_EQ(r.ns, zel::network::server::ConnectionInfo::FromRoundTrip(r.rttMicroseconds));
  }
  kit::RunInLoop([] {
    std::unique_ptr<network::Connection> accepted;
    // Port 0 lets the kernel choose a free port, which GetPort() then reports.
    common::tcp::AcceptLoop accept(
        0, 1, [&](network::Connection&& c) { accepted.reset(new network::Connection(std::move(c))); }, "test");
    int fd = kit::ConnectLoopback(accept.GetPort());
    ASSERT_TRUE(kit::RunUntil([&] { return accepted != nullptr; }));
    zel::network::server::ConnectionInfo info(accepted->GetBinding().GetSocket());
    uint64_t latency = info.Latency();
    // A real round trip measured by the kernel on loopback: its value varies, so it is only
    // required to be above zero and below one second.
    EXPECT_GT(latency, 0u);
    EXPECT_LT(latency, 1000000000u);
    close(fd);
  });
}

// The socket options as the kernel was asked for them, seen by strace on a
// server in a process of its own.
TEST(NetworkServer, ViewerSocketsAreTunedFromTheEnvironment) {
  // Each row pairs the environment with text that must or must not appear in the trace. The
  // closing parenthesis in "F_SETFL, O_RDWR)" matters: it matches only when no further flag
  // follows, so a socket set to O_RDWR|O_NONBLOCK does not count as blocking.
  struct Row {
    const char* sendBuffer;  // null: unset
    const char* blocking;
    std::vector<std::string> present, absent;
  } rows[] = {
      {nullptr,
       nullptr,
       {"TCP_NODELAY, [1]", "TCP_NOTSENT_LOWAT, [131072]", "SO_SNDBUF, [131072]"},
       {"F_SETFL, O_RDWR)"}},
      {"0", nullptr, {"TCP_NODELAY, [1]"}, {"TCP_NOTSENT_LOWAT", "SO_SNDBUF"}},
      {"65536", "1", {"TCP_NOTSENT_LOWAT, [65536]", "SO_SNDBUF, [65536]", "F_SETFL, O_RDWR)"}, {"131072"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sendBuffer ? r.sendBuffer : "unset");
    // The trace is written to standard output, where the server's own lines go too, so one pipe
    // carries both the port and the system calls. -f follows the server's threads and children.
    kit::Child server(
        "/usr/bin/strace", {"-f", "-e", "trace=setsockopt,fcntl", "-o", "/dev/stdout", ZEL_NETWORK_SERVER_PATH},
        {{"ZEL_NETWORK_SERVER_CLIENT_SEND_BUFFER_SIZE", r.sendBuffer}, {"ZEL_NETWORK_BLOCKING", r.blocking}});
    unsigned port = 0;
    for (int i = 0; i < 100 && !port; ++i) {
      server.Drain(100);
      size_t at = server.Output().find("listening ");
      // "listening " is ten characters long, so the number starts at at + 10; strtoul stops at the
      // first character that is not a digit.
      if (at != std::string::npos) port = unsigned(strtoul(server.Output().c_str() + at + 10, nullptr, 10));
    }
    ASSERT_NE(0u, port) << server.Output();
    // Only what is traced after this point is searched, which leaves out the options set on the
    // listening socket during start-up.
    size_t before = server.Output().size();
    int fd = kit::TcpConnect(uint16_t(port));
    ASSERT_GE(fd, 0);
    std::string trace;
    for (int i = 0; i < 100 && !Contains(trace, "TCP_NODELAY"); ++i) {
      server.Drain(50);
      trace = server.Output().substr(before);
    }
    for (const std::string& p : r.present) EXPECT_TRUE(Contains(trace, p)) << p << " in\n" << trace;
    for (const std::string& a : r.absent) EXPECT_FALSE(Contains(trace, a)) << a << " in\n" << trace;
    close(fd);
  }
}

}  // namespace
