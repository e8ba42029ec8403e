// The tile-hash tree against an independent Python reference (FNV-1a vectors,
// the level table, every hash of a frame captured from Xvfb), and what the
// comparison of two trees finds after changes, copies and clears.
// gtest first: Xlib's macros (None, Bool, ...) clash with its templates.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/kit/loop.h"
#include "tests/support/process.h"
#include "tests/support/xvfbsuite.h"
#include "tests/zel/merkle/samehashes.h"
#include "tests/zel/support/frame.h"
#include "tests/zel/x11/rig.h"
#include "tests/zel/x11/xscreen.h"
#include "zel/merkle/tree.h"

namespace {

using common::graphics::Box;
using common::graphics::Extent;
using common::graphics::Rectangle;
using kit::Frame;
using kit::SameHashes;
using zel::merkle::Tree;

// Runs the Python script through a shell and returns what it printed. The arguments are pasted in
// unquoted, so callers pass plain words only: hex digits, numbers and a temporary path.
std::string Reference(const std::string& args) {
  return kit::ShellOutput(std::string("python3 ") + MERKLE_REFERENCE_PY + " " + args);
}

// Two lower-case digits per byte. An empty string becomes "-" so that it still takes a place on
// the command line; without it the reference would see one argument fewer and its answers would no
// longer line up with the cases.
std::string Hex(const std::string& bytes) {
  if (bytes.empty()) return "-";
  std::string s;
  char b[3];
  // The bytes are taken as unsigned because a negative char would be sign-extended: 0x80 would
  // print as ffffff80, and the three-byte buffer would keep only "ff".
  for (unsigned char c : bytes) {
    snprintf(b, sizeof b, "%02x", c);
    s += b;
  }
  return s;
}

TEST(MerkleTree, Fnv1aMatchesTheKnownVectorsAndThePythonReference) {
  struct Case {
    std::string bytes;
    uint32_t known;  // 0: only the reference
  };
  // The fourth case gives its length explicitly, since it starts with a zero byte that would
  // otherwise end the string at once.
  const Case cases[] = {
      {"", 0x811c9dc5},
      {"a", 0xe40c292c},
      {"foobar", 0xbf9cf968},
      {std::string("\x00\xff\x80\x7f\x01", 5), 0},
      {std::string(32, '\xa5'), 0},
  };
  // All cases go to the script in one run. It answers with one line per argument, in order, so the
  // loop below reads the lines in step with the cases.
  std::string args = "fnv";
  for (const Case& c : cases) args += " " + Hex(c.bytes);
  std::istringstream ref(Reference(args));
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.bytes));
    const uint32_t h = zel::merkle::Fnv1a(c.bytes.data(), c.bytes.size());
    std::string line;
    // Stops at a missing line, because stoul would throw on an empty string.
    ASSERT_TRUE(std::getline(ref, line));
    EXPECT_EQ(std::stoul(line, nullptr, 16), h);
    if (c.known) {
      EXPECT_EQ(c.known, h);
    }
  }
  // Continuing from a hash is hashing the concatenation.
  EXPECT_EQ(0xbf9cf968u, zel::merkle::Fnv1a("bar", 3, zel::merkle::Fnv1a("foo", 3)));
}

TEST(MerkleTree, LevelTableMatchesThePythonReference) {
  struct Case {
    uint32_t side;
    uint32_t levels;
  };
  // A level-0 tile is 8 pixels wide, and each level above halves the tile count, rounding up,
  // until one is left. 1919 pixels give 240, 120, 60, 30, 15, 8, 4, 2, 1: nine levels. 2048 gives
  // 256 tiles and still nine, while 2049 gives 257 and needs a tenth.
  const Case cases[] = {{5, 1}, {8, 1}, {9, 2}, {1919, 9}, {1920, 9}, {2048, 9}, {2049, 10}, {16384, 12}};
  for (const Case& c : cases) {
    // The larger side decides, across or down.
    for (const Extent e : {Extent(c.side, 3), Extent(3, c.side)}) {
      SCOPED_TRACE(std::to_string(e.width) + "x" + std::to_string(e.height));
      Frame frame(e.width, e.height);
      const Tree tree(frame, false);
      ASSERT_EQ(c.levels, tree.Levels());
      EXPECT_EQ(c.levels, Tree::LevelCount(e));
      // The expected text is built from the tree's own geometry and compared as a whole, so a
      // level too many or too few on either side fails as well.
      std::ostringstream expect;
      expect << "levels " << c.levels << "\n";
      for (uint32_t i = 0; i < tree.Levels(); ++i) {
        expect << "level " << i << " " << tree.Columns(i) << " " << tree.Rows(i) << "\n";
        EXPECT_EQ(uint64_t(tree.Columns(i)) * tree.Rows(i), tree.Count(i));
      }
      EXPECT_EQ(expect.str(), Reference("levels " + std::to_string(e.width) + " " + std::to_string(e.height)));
      // The top tile covers the whole image.
      EXPECT_EQ(1u, tree.Columns(tree.Levels() - 1));
      EXPECT_EQ(1u, tree.Rows(tree.Levels() - 1));
    }
  }
  // 1920 / 8 = 240 columns and 1080 / 8 = 135 rows, with no partial tiles in either direction; the
  // 240 columns set the number of levels.
  Frame hd(1920, 1080);
  const Tree tree(hd, true);
  EXPECT_EQ(240u, tree.Columns(0));
  EXPECT_EQ(135u, tree.Rows(0));
  EXPECT_EQ(9u, tree.Levels());
}

TEST(MerkleTree, ImagesOutsideTheSupportedSidesGetNoLevelsAndNothingReadsOrWrites) {
  // The larger side has to lie between 5 and 16384, so 4 × 4 is just too small and 16385 just too
  // large. An image with one side of zero gets no levels either, though its other side would do.
  const Extent sizes[] = {Extent(4, 4), Extent(1, 1), Extent(16385, 8), Extent(8, 16385), Extent(0, 0), Extent(0, 64)};
  for (const Extent e : sizes) {
    SCOPED_TRACE(std::to_string(e.width) + "x" + std::to_string(e.height));
    Frame frame(e.width, e.height);
    Tree a(frame, true), b(frame, false);
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(0u, Tree::LevelCount(e));
    // Reaches five pixels past the image on every side, so a call that did not check for missing
    // levels would touch memory outside both the image and the hash table.
    const Rectangle all(-5, -5, e.width + 10, e.height + 10);
    a.Update(all);
    b.Copy(a, all);
    b.Clear(all);
    a.Resize(true);
    EXPECT_EQ(Box(), a.Diff(b));
    EXPECT_EQ(0u, a.Top());
  }
}

TEST(MerkleTree, UpdatingAnyRectangleGivesTheHashesOfAFullPass) {
  // 203 × 77: edge tiles 3 and 5 pixels short, runs of 8, 4 and 1 whole tiles.
  const Rectangle rects[] = {
      Rectangle(0, 0, 203, 77),     Rectangle(13, 9, 1, 1),   Rectangle(7, 7, 2, 2),
      Rectangle(190, 70, 13, 7),    Rectangle(0, 40, 203, 1), Rectangle(-20, -20, 60, 50),
      Rectangle(150, 60, 500, 500), Rectangle(64, 0, 96, 77), Rectangle(202, 76, 1, 1),
  };
  for (const Rectangle& r : rects) {
    SCOPED_TRACE(std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
                 std::to_string(r.height));
    Frame frame(203, 77);
    // Hashed before the fill, so the tree is out of date until Update() and any tile it misses
    // keeps its old hash.
    Tree tree(frame, true);
    frame.Fill(r, 0xFF123456);
    // One more pixel changed inside each tile the rectangle touches would
    // not show without hashing every visible pixel: change the far corner.
    const Box b = r.AsBox().Intersect(Box(0, 0, 203, 77));
    frame.At(uint32_t(b.x2 - 1), uint32_t(b.y2 - 1)) = 0xFF654321;
    const uint32_t before = tree.Top();
    tree.Update(r);
    // A new top hash shows that the change was carried through every level; the comparison with a
    // freshly built tree then checks each hash.
    EXPECT_NE(before, tree.Top());
    EXPECT_TRUE(SameHashes(Tree(frame, true), tree));
  }
}

TEST(MerkleTree, DiffFindsTheBoundingBoxOfTheChangedTiles) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> pixels;
    Box expect;
  };
  // 100 × 60: the last column of tiles is 4 pixels wide, the last row 4 high.
  const Case cases[] = {
      {"nothing changed", {}, Box()},
      {"one pixel", {{13, 21}}, Box(8, 16, 16, 24)},
      {"two pixels of one tile", {{8, 16}, {15, 23}}, Box(8, 16, 16, 24)},
      {"the last, narrower column", {{99, 0}}, Box(96, 0, 104, 8)},
      {"opposite corners", {{0, 0}, {99, 59}}, Box(0, 0, 104, 64)},
      {"two tiles far apart", {{20, 50}, {70, 3}}, Box(16, 0, 72, 56)},
  };
  // Expected boxes are made of whole tiles and are not cut to the image. Pixel (20, 50) lies in
  // tile (2, 6) and (70, 3) in tile (8, 0), which together span (16, 0)-(72, 56). A change in the
  // last column ends at 104 although the image ends at 100.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame(100, 60);
    const Tree before(frame, true);
    Tree after(frame, true);
    for (const auto& p : c.pixels) {
      // Flipping a bit changes the pixel whatever the pattern holds there, which storing a fixed
      // colour would not guarantee.
      frame.At(p.first, p.second) ^= 0x00010000;
      after.Update(Rectangle(int32_t(p.first), int32_t(p.second), 1, 1));
    }
    EXPECT_EQ(c.expect, after.Diff(before));
    // The result must not depend on which of the two trees is asked.
    EXPECT_EQ(c.expect, before.Diff(after));
  }
}

TEST(MerkleTree, AChangedPixelChangesItsTileAndEveryAncestorOnly) {
  Frame frame(640, 480);
  const Tree before(frame, true);
  Tree after(frame, true);
  frame.At(333, 222) = 0;
  after.Update(Rectangle(333, 222, 1, 1));
  for (uint32_t i = 0; i < after.Levels(); ++i) {
    SCOPED_TRACE(i);
    // A tile on level i spans 8 << i pixels, so the shift finds the one holding the pixel: (41,
    // 27) on level 0, (20, 13) on level 1, and (0, 0) at the top. Every other tile must keep its
    // hash.
    const uint32_t c = 333 >> (i + 3), r = 222 >> (i + 3);
    for (uint32_t rr = 0; rr < after.Rows(i); ++rr)
      for (uint32_t cc = 0; cc < after.Columns(i); ++cc)
        EXPECT_EQ(cc == c && rr == r, after.Hash(i, cc, rr) != before.Hash(i, cc, rr)) << cc << "," << rr;
  }
}

TEST(MerkleTree, CopyAndClearMarkExactlyTheirTiles) {
  struct Case {
    const char* name;
    Rectangle copy;   // from the changed tree into the old one
    Rectangle clear;  // then cleared there
    Box expect;
  };
  // Tiles (1, 1) and (10, 5) changed; both lie under the same top tile.
  const Case cases[] = {
      {"the whole image", Rectangle(0, 0, 100, 60), Rectangle(), Box()},
      {"nothing", Rectangle(), Rectangle(), Box(8, 8, 88, 48)},
      {"one of two changes: the other still shows", Rectangle(80, 40, 8, 8), Rectangle(), Box(8, 8, 16, 16)},
      {"a corner of the tile is enough", Rectangle(87, 47, 1, 1), Rectangle(), Box(8, 8, 16, 16)},
      {"outside the image", Rectangle(100, 60, 50, 50), Rectangle(), Box(8, 8, 88, 48)},
      {"cleared again", Rectangle(0, 0, 100, 60), Rectangle(50, 30, 20, 20), Box(48, 24, 72, 56)},
      {"cleared at the narrow edge", Rectangle(0, 0, 100, 60), Rectangle(99, 59, 9, 9), Box(96, 56, 104, 64)},
  };
  // Both trees start from the same frame and only current learns of the two changes. Copy() takes
  // over the hashes of the tiles it touches, so these stop showing; Clear() makes its tiles differ
  // again, which is why it runs second. Clearing (50, 30, 20 × 20) touches columns 6 to 8 and rows
  // 3 to 6, hence (48, 24)-(72, 56).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame(100, 60);
    Tree sent(frame, true);
    Tree current(frame, true);
    frame.At(9, 9) = 0;
    frame.At(80, 40) = 0;
    current.Update(Rectangle(0, 0, 100, 60));
    sent.Copy(current, c.copy);
    sent.Clear(c.clear);
    EXPECT_EQ(c.expect, current.Diff(sent));
  }
}

TEST(MerkleTree, TreesOfAnotherGeometryNeitherCopyNorCompareEqual) {
  Frame frame(100, 60), other(64, 64);
  Tree a(frame, true), b(other, true);
  const uint32_t top = b.Top();
  // The copy is ignored rather than applied where the tiles overlap, and the comparison then
  // reports the whole tile area of a, 13 × 8 tiles or 104 × 64 pixels.
  b.Copy(a, Rectangle(0, 0, 64, 64));
  EXPECT_EQ(top, b.Top());
  EXPECT_EQ(Box(0, 0, 104, 64), a.Diff(b));
}

TEST(MerkleTree, ResizeTakesTheImagesNewSizeAndAnUpdateNeverReadsPastIt) {
  Frame frame(100, 60);
  Tree tree(frame, true), sent(frame, false);
  // The image shrinks before the tree is told: an update of the old area
  // reads only what the image still holds (ASan watches the tight array).
  frame.Resize(30, 20);
  tree.Update(Rectangle(0, 0, 100, 60));
  // The tree keeps its old geometry until Resize(), whatever has happened to the image.
  EXPECT_EQ(Extent(100, 60), tree.GetExtent());

  tree.Resize(true);
  sent.Resize(false);
  EXPECT_EQ(Extent(30, 20), tree.GetExtent());
  EXPECT_TRUE(SameHashes(Tree(frame, true), tree));
  // Nothing counts as sent at the new size.
  EXPECT_EQ(Box(0, 0, 32, 24), tree.Diff(sent));
  // Too small for any level. The tree becomes invalid but keeps its image, so a later Resize() at
  // a supported size brings it back.
  frame.Resize(2, 2);
  tree.Resize(true);
  EXPECT_FALSE(tree.Valid());
  frame.Resize(40, 9);
  tree.Resize(true);
  EXPECT_TRUE(SameHashes(Tree(frame, true), tree));
  tree.Terminate();
  EXPECT_FALSE(tree.Valid());
  EXPECT_EQ(nullptr, tree.GetImage());
}

// Neither side is a multiple of 8 (341 = 42 × 8 + 5, 205 = 25 × 8 + 5), so the capture has partial
// tiles at both edges.
constexpr uint32_t kWidth = 341, kHeight = 205;

class MerkleXvfb : public kit::XvfbSuite<kWidth, kHeight> {};

TEST_F(MerkleXvfb, TreeOverACapturedFrameMatchesThePythonReference) {
  kit::Drawer drawer;
  ASSERT_TRUE(drawer.Ready());
  for (uint32_t i = 0; i < 40; ++i)
    drawer.Fill(Rectangle(int32_t(i * 37 % kWidth), int32_t(i * 23 % kHeight), 5 + i * 3, 3 + i * 2),
                0x10203 * (i + 1) * 37);
  drawer.Sync();
  kit::RunInLoop([&] {
    kit::CaptureRig rig;
    const zel::Image& fb = rig.capture.FrameBuffer();
    ASSERT_EQ(Extent(kWidth, kHeight), fb.GetExtent());
    char path[] = "/tmp/merkle-frame-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The stride counts pixels, hence the factor 4. Whole rows are written, with any padding, and
    // the script is given the stride to step over it.
    const size_t bytes = size_t(fb.GetStride()) * kHeight * 4;
    ASSERT_EQ(ssize_t(bytes), write(fd, fb.AsBuffer().Data(), bytes));
    close(fd);
    std::istringstream ref(Reference(std::string("tree ") + path + " " + std::to_string(kWidth) + " " +
                                     std::to_string(kHeight) + " " + std::to_string(fb.GetStride())));
    // The file can go only now: Reference() has returned the script's complete output by this
    // point.
    unlink(path);
    std::string word;
    uint32_t levels = 0;
    // The output is "levels N", then for each level a header with its number, columns and rows,
    // followed by that many hex hashes row by row.
    ASSERT_TRUE(ref >> word >> levels);
    std::vector<std::vector<uint32_t>> expect(levels);
    for (uint32_t i = 0; i < levels; ++i) {
      uint32_t level = 0, columns = 0, rows = 0;
      ASSERT_TRUE(ref >> word >> level >> columns >> rows);
      for (uint64_t n = uint64_t(columns) * rows; n > 0; --n) {
        std::string hash;
        ASSERT_TRUE(ref >> hash);
        expect[i].push_back(uint32_t(std::stoul(hash, nullptr, 16)));
      }
    }

    // With the vector units where there are any, and without.
    for (const bool scalar : {false, true}) {
      SCOPED_TRACE(scalar ? "scalar" : "vector");
      // The switch is shared by all trees, so it is on only while this one is hashed. It is put
      // back before the assertions, which may leave the lambda early.
      Tree::SetScalarOnly(scalar);
      const Tree tree(fb, true);
      Tree::SetScalarOnly(false);
      ASSERT_EQ(levels, tree.Levels());
      for (uint32_t i = 0; i < levels; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(expect[i].size(), tree.Count(i));
        for (uint32_t r = 0; r < tree.Rows(i); ++r)
          for (uint32_t c = 0; c < tree.Columns(i); ++c)
            ASSERT_EQ(expect[i][uint64_t(r) * tree.Columns(i) + c], tree.Hash(i, c, r)) << c << "," << r;
      }
      EXPECT_EQ(expect[levels - 1][0], tree.Top());
    }
  });
}

}  // namespace
