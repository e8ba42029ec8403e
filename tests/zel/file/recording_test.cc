// The recording sink, read back by the kit's independent reader: the record
// layout byte by byte, a replay that paints exactly what was rendered, the
// file's mode and a symbolic link at its path, a recording that never runs
// out of wire ids, and a full disk that stops the recording alone.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "framework/file/file.h"
#include "runtime/qel.h"
#include "tests/kit/display.h"
#include "tests/kit/loop.h"
#include "tests/support/logcapture.h"
#include "tests/zel/support/fakedisplay.h"
#include "zel/broadcast/display.h"
#include "zel/file/output/display.h"

namespace {

using common::graphics::Extent;
using common::graphics::Point;
using common::graphics::Rectangle;
using kit::Bytes;
using kit::display::RecordedPacket;
using Sink = zel::file::output::Display;

// A fresh directory for one test, removed with all its contents at the end. Tests declare it
// first, so that it is destroyed after whatever still uses files in it.
struct TempDir {
  std::string path;
  TempDir() {
    char p[] = "/tmp/zel-recording-XXXXXX";
    // With no directory the path would stay empty and File("rec") would name "/rec", so the run
    // ends here.
    if (!mkdtemp(p)) abort();
    path = p;
  }
  ~TempDir() { (void)system(("rm -rf " + path).c_str()); }
  std::string File(const char* name) const { return path + "/" + name; }
};

// A file that can't be opened gives the same empty result as an empty file, so callers compare the
// size or the contents.
Bytes ReadFile(const std::string& path) {
  Bytes out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  // The character is kept as an int: in a narrower type the byte 0xFF could not be told from EOF.
  for (int c; (c = fgetc(f)) != EOF;) out.push_back(uint8_t(c));
  fclose(f);
  return out;
}

// A recording that can't be parsed fails the test but doesn't end it, and gives an empty list.
// Callers must check the size before they index into the result.
std::vector<RecordedPacket> Replay(const std::string& path) {
  std::string why;
  std::optional<std::vector<RecordedPacket>> packets = kit::display::ReadRecording(path, &why);
  EXPECT_TRUE(packets.has_value()) << why;
  return packets ? *packets : std::vector<RecordedPacket>();
}

// A cursor of a single 2x2 frame whose pixels count up from p: Shape(0x10) holds 0x10, 0x11, 0x12
// and 0x13.
zel::cursor::Animation Shape(zel::Pixel p) {
  zel::cursor::Bitmap bitmap(Extent(2, 2));
  for (int i = 0; i < 4; ++i) bitmap.AsBuffer().Data()[i] = p + zel::Pixel(i);
  zel::cursor::Animation a;
  a.m_frames.emplace_back(std::move(bitmap), 0);
  return a;
}

TEST(Recording, ASizeAnnounceIsOneRecordOfTheDocumentedBytes) {
  TempDir dir;
  const std::string path = dir.File("rec");
  uint64_t t0 = 0, t1 = 0;
  kit::RunInLoop([&] {
    Sink sink(path);
    // The clock is read on both sides of the call, so the time in the record, bytes 4 to 11 in
    // little-endian order, must lie between the two readings.
    t0 = QELTimeNow();
    sink.AsDisplaySurface().AsSizeManager().SurfaceResize({100, 100});
    t1 = QELTimeNow();
  });
  const Bytes file = ReadFile(path);
  ASSERT_EQ(20u, file.size());
  // 0x10 is 16, the 20 bytes of the file less these four.
  EXPECT_EQ((Bytes{0x10, 0, 0, 0}), Bytes(file.begin(), file.begin() + 4));
  const uint64_t t = kit::GetLe64(&file[4]);
  EXPECT_LE(t0, t);
  EXPECT_LE(t, t1);
  // The last two bytes are the width and height, 0x64 being 100.
  EXPECT_EQ((Bytes{0x04, 0, 0, 0, 0x03, 0x00, 0x64, 0x64}), Bytes(file.begin() + 12, file.end()));
}

TEST(Recording, AReplayPaintsExactlyTheFramesThatWereRendered) {
  TempDir dir;
  const std::string path = dir.File("rec");
  kit::TightImage frame(64, 48, 64);
  const zel::BufferImage view(frame);
  // What the viewer must show after each primitive.
  std::vector<std::vector<uint32_t>> expected;
  kit::RunInLoop([&] {
    Sink sink(path);
    kit::Upstream up(sink);
    zel::IDisplaySurface& surface = sink.AsDisplaySurface();
    surface.AsSizeManager().SurfaceResize({64, 48});
    surface.CursorDefine(200, Shape(0x10));
    surface.CursorSet(200);

    std::vector<uint32_t> picture(64 * 48, 0);
    // Renders one area and works out the picture a viewer should then have. The expected pixels
    // come from the same place in the frame as r, not from its top left: for r at (10, 5), picture
    // pixel (10, 5) is frame pixel (10, 5). A full snapshot is kept for each primitive, so that
    // the replay can be compared step by step.
    auto blt = [&](zel::IAction::Id id, Rectangle r) {
      up.Render(id, zel::BltRef(r, Point(0, 0), view));
      for (uint32_t y = 0; y < r.height; ++y)
        for (uint32_t x = 0; x < r.width; ++x)
          picture[(r.y + y) * 64 + r.x + x] = frame.At(uint32_t(r.x) + x, uint32_t(r.y) + y);
      expected.push_back(picture);
    };
    blt(1, Rectangle(0, 0, 64, 48));
    // The whole frame changes but only a 20x7 area is rendered, so the replay must still show the
    // old pixels around it.
    frame.Fill(0xFF123456);
    blt(2, Rectangle(10, 5, 20, 7));
    // A copy within the viewer's picture, overlapping itself.
    up.Render(3, zel::CopyRef(Rectangle(12, 6, 20, 7), Point(10, 5)));
    // Source rows 5 to 11 and target rows 6 to 12 overlap. Working in place would read pixels
    // already overwritten, so the copy reads from the picture as it was before.
    const std::vector<uint32_t> before = picture;
    for (uint32_t y = 0; y < 7; ++y)
      for (uint32_t x = 0; x < 20; ++x) picture[(6 + y) * 64 + 12 + x] = before[(5 + y) * 64 + 10 + x];
    expected.push_back(picture);
    frame.Fill(0xFF00FF00);
    // The last pixel of the screen, index 47 * 64 + 63 = 3071, to catch an area that is off by one
    // at the edge.
    blt(4, Rectangle(63, 47, 1, 1));
    for (zel::IAction::Id id = 1; id <= 4; ++id) EXPECT_EQ(0u, up.AnswerOf(id));
  });

  const std::vector<RecordedPacket> packets = Replay(path);
  kit::display::Canvas canvas;
  size_t frames = 0;
  std::vector<uint8_t> channels;
  for (const RecordedPacket& p : packets) {
    channels.push_back(p.channel);
    if (p.channel == kit::display::SIZE) {
      std::optional<kit::display::Size> s = kit::display::ParseSizeAnnounce(p.message);
      ASSERT_TRUE(s.has_value());
      canvas.Resize(s->width, s->height);
    } else if (p.channel == kit::display::CURSOR) {
      EXPECT_TRUE(kit::display::ParseCursor(p.message).has_value());
    } else if (p.channel == kit::display::PRIMITIVES) {
      std::optional<kit::display::Primitive> prim = kit::display::ParsePrimitive(p.message);
      ASSERT_TRUE(prim.has_value());
      EXPECT_EQ(0u, prim->id) << "every id is free again at once";
      ASSERT_TRUE(canvas.Apply(*prim));
      // Checked before the index is used, so that a surplus primitive fails the test and doesn't
      // read past the snapshots.
      ASSERT_LT(frames, expected.size());
      EXPECT_EQ(expected[frames], canvas.Pixels()) << "after primitive " << frames;
      ++frames;
    }
  }
  EXPECT_EQ(expected.size(), frames);
  // In call order: the size, the cursor's definition and its selection, then the four primitives.
  EXPECT_EQ((std::vector<uint8_t>{3, 4, 4, 1, 1, 1, 1}), channels) << "no acknowledgement or spare channel";
}

TEST(Recording, TheFileIsTheOwnersAloneAndOnlyTheLastRecordingStays) {
  TempDir dir;
  const std::string path = dir.File("rec");
  {
    // These 28 bytes outnumber the 20 of the new recording, so a file that was overwritten but not
    // truncated would show in its size. The mode is set to 0644 to see that an existing file is
    // narrowed too.
    FILE* f = fopen(path.c_str(), "w");
    fputs("an earlier, longer recording", f);
    fclose(f);
    chmod(path.c_str(), 0644);
  }
  kit::RunInLoop([&] {
    Sink sink(path);
    sink.AsDisplaySurface().AsSizeManager().SurfaceResize({100, 100});
  });
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(20, st.st_size);

  // A new file is made 0600 whatever the umask lets through.
  const mode_t old = umask(0);
  kit::RunInLoop([&] { Sink sink(dir.File("new")); });
  // The umask belongs to the whole process, so it goes back before an assertion can leave the test
  // early.
  umask(old);
  ASSERT_EQ(0, stat(dir.File("new").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST(Recording, ASymbolicLinkAtThePathIsRefusedAndItsTargetLeftAlone) {
  TempDir dir;
  const std::string target = dir.File("target"), link = dir.File("rec");
  {
    FILE* f = fopen(target.c_str(), "w");
    fputs("precious", f);
    fclose(f);
  }
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  // The constructor itself must throw. The target is read afterwards because opening it for
  // writing could already have emptied it.
  kit::RunInLoop([&] { EXPECT_THROW(Sink sink(link), ::file::Exception); });
  EXPECT_EQ(kit::ToBytes("precious"), ReadFile(target));
}

TEST(Recording, NeverRunsOutOfWireIdsAndSendsNothingForNoArea) {
  TempDir dir;
  const std::string path = dir.File("rec");
  kit::TightImage frame(8, 8, 8);
  const zel::BufferImage view(frame);
  kit::RunInLoop([&] {
    Sink sink(path);
    kit::Upstream up(sink);
    const zel::CopyRef copy(Rectangle(0, 0, 1, 1), Point(1, 1));
    // Each render must be answered before the next one, so nothing may pile up inside the sink.
    for (zel::IAction::Id id = 0; id < 40000; ++id) {
      up.Render(id, copy);
      ASSERT_EQ(0u, up.AnswerOf(id));
    }
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // A width of 0 makes the area empty although its height is 5. The render is still answered
    // with 0, but the file must not grow.
    up.Render(40000, zel::BltRef(Rectangle(2, 2, 0, 5), Point(0, 0), view));
    EXPECT_EQ(0u, up.AnswerOf(40000));
    struct stat after;
    ASSERT_EQ(0, stat(path.c_str(), &after));
    EXPECT_EQ(st.st_size, after.st_size);
  });
  // Ids 0 to 39999 give one record each. The empty area adds none, which also rules out a record
  // that was merely written late.
  EXPECT_EQ(40000u, Replay(path).size());
}

TEST(Recording, AttachedLateItStillStartsWithTheSizeTheCursorAndAFullFrame) {
  TempDir dir;
  const std::string path = dir.File("rec");
  kit::TightImage frame(32, 16, 32);
  kit::RunInLoop([&] {
    // The fan-out is declared before the session and the sink and so outlives both; each is
    // removed from it before it is destroyed.
    zel::broadcast::Display fanOut(zel::FanOutMode::First, &frame);
    kit::FakeDisplay session;
    fanOut.Add(session);
    kit::Upstream up(fanOut);
    // The capture announced all of it before the recording began.
    fanOut.AsDisplaySurface().AsSizeManager().SurfaceResize({32, 16});
    fanOut.CursorDefine(300, Shape(0x20));
    fanOut.CursorSet(300);
    Sink sink(path);
    fanOut.Add(sink);
    // A copy moves pixels the viewer already has, so a recording that starts here needs the full
    // frame in front of it. The packets are thus the size, two for the cursor, the full frame and
    // then this copy.
    up.Render(1, zel::CopyRef(Rectangle(0, 0, 4, 4), Point(8, 8)));
    fanOut.Remove(sink);
    fanOut.Remove(session);
  });
  const std::vector<RecordedPacket> packets = Replay(path);
  // Guards the fixed indexes 0 to 4 below, also when Replay failed and returned nothing.
  ASSERT_GE(packets.size(), 5u);
  EXPECT_EQ(kit::display::SIZE, packets[0].channel);
  kit::display::Canvas canvas;
  canvas.Resize(32, 16);
  EXPECT_EQ(kit::display::CURSOR, packets[1].channel);
  EXPECT_EQ(kit::display::CURSOR, packets[2].channel);
  std::optional<kit::display::Primitive> full = kit::display::ParsePrimitive(packets[3].message);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(32u, full->width);
  EXPECT_EQ(16u, full->height);
  ASSERT_TRUE(canvas.Apply(*full));
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 32; ++x) ASSERT_EQ(frame.At(x, y), canvas.At(x, y));
  EXPECT_EQ(kit::display::COPY, kit::display::ParsePrimitive(packets[4].message)->code);
}

// A private tmpfs of a few pages, for a disk that fills.
struct SmallDisk {
  // The destructor's body runs before this member is destroyed, so the disk is unmounted first; a
  // directory that is still a mount point could not be removed.
  TempDir dir;
  bool mounted = false;
  SmallDisk() { mounted = mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=64k") == 0; }
  ~SmallDisk() {
    if (mounted) umount(dir.path.c_str());
  }
};

TEST(Recording, AFullDiskStopsTheRecordingAloneWithAnErrorLine) {
  SmallDisk disk;
  if (!disk.mounted) GTEST_SKIP() << "mounting a tmpfs needs root";
  // A frame is 100 * 100 * 4 = 40,000 bytes of pixels. Two come to 80,000, more than the 65,536 of
  // the disk.
  kit::TightImage frame(100, 100, 100);
  kit::RunInLoop([&] {
    kit::LogCapture log(1);
    zel::broadcast::Display fanOut(zel::FanOutMode::First, &frame);
    kit::FakeDisplay session;
    fanOut.Add(session);
    kit::Upstream up(fanOut);
    fanOut.AsDisplaySurface().AsSizeManager().SurfaceResize({100, 100});
    // Held by pointer because the failure callback destroys the sink while the test goes on.
    auto sink = std::make_unique<Sink>(disk.dir.File("rec"));
    bool told = false;
    sink->OnFailed([&] {
      // Where the owner takes it out.
      told = true;
      // Taken out of the fan-out before it is destroyed, so that the fan-out is not left with a
      // display that is gone.
      fanOut.Remove(*sink);
      sink.reset();
    });
    fanOut.Add(*sink);
    const zel::BufferImage view(frame);
    // Declared outside the loop because the last render needs an unused id. If the failure is told
    // during frame 2, the step to 3 still happens before the loop ends, and 3 is free.
    zel::IAction::Id id = 1;
    // 40 KB a frame: the second one no longer fits.
    for (; id <= 20 && !told; ++id) {
      up.Render(id, zel::BltRef(Rectangle(0, 0, 100, 100), Point(0, 0), view));
      kit::Pass(0);
      kit::Pass(0);
    }
    ASSERT_TRUE(told);
    EXPECT_EQ(nullptr, sink.get());
    EXPECT_NE(std::string::npos, log.TakeMessages().find("stopped: write failed"));

    // The session goes on.
    const size_t before = session.Renders().size();
    up.Render(id, zel::BltRef(Rectangle(0, 0, 10, 10), Point(0, 0), view));
    EXPECT_EQ(before + 1, session.Renders().size());
    EXPECT_EQ(0u, up.AnswerOf(id));
    fanOut.Remove(session);
  });
}

}  // namespace
