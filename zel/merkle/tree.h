// A quadtree of FNV-1a hashes over an image: 8 × 8-pixel tiles at level 0,
// each tile of a level above hashing the (up to) four tiles below it, one tile
// covering the whole image at the top. Comparing two trees from the top finds
// the tiles whose contents differ while reading only the hashes of subtrees
// that differ, so the change detection of a whole screen costs a few hash
// comparisons when little changed. Hashing reads the image in place and never
// allocates; the arrays are made when the geometry is taken from the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/graphics/graphics.h"

namespace zel {

class IImage;

namespace merkle {

constexpr uint32_t FNV_OFFSET_BASIS = 0x811C9DC5;
constexpr uint32_t FNV_PRIME = 0x01000193;

// FNV-1a 32 over n bytes, continuing from hash.
uint32_t Fnv1a(const void* data, size_t n, uint32_t hash = FNV_OFFSET_BASIS);

class Tree {
 public:
  static constexpr uint32_t MAX_LEVELS = 12;
  // Level i has square tiles of 1 << (i + TILE_SHIFT) pixels.
  static constexpr uint32_t TILE_SHIFT = 3;
  // Images whose larger side lies outside this range get no levels: a tree
  // over them hashes nothing and finds no difference.
  static constexpr uint32_t MIN_SIDE = 5;
  static constexpr uint32_t MAX_SIDE = 16384;

  // Levels of a tree over an image of this extent: one less than the bit
  // length of (larger side - 1), so the top tile is the first that covers the
  // whole image; 0 outside the supported range or when a side is 0.
  static uint32_t LevelCount(common::graphics::Extent extent);

  // Hashes with the general-purpose registers only, even where vector units
  // would do it faster (tests and benchmarks compare both).
  static void SetScalarOnly(bool scalar);

  // A tree over no image (no levels).
  Tree() = default;
  // Over image (which must outlive the tree), hashed in full when update.
  Tree(const IImage& image, bool update);
  ~Tree() = default;

  // Takes the geometry from the image's extent now, every hash zero.
  void Init(const IImage* image);
  void Terminate();
  // Init again over the same image, at its current extent.
  void Reinit();
  // Reinit, then hashes the whole image when update.
  void Resize(bool update);

  // Hashes again every tile that rect touches, from the pixels the image
  // holds now, and each of their ancestors. rect is clipped to the geometry
  // the tree was built with (and to the image as it is now, should it have
  // shrunk before this tree was told).
  void Update(const common::graphics::Rectangle& rect);
  // Takes from other the leaf hashes of the tiles rect touches, then hashes
  // their ancestors again from this tree's own tiles: a subtree here matches
  // other's only where every leaf under it does. Both trees must have the
  // same geometry, otherwise nothing is copied.
  void Copy(const Tree& other, const common::graphics::Rectangle& rect);
  // Zeroes the leaf hashes of the tiles rect touches and hashes their
  // ancestors again, so the area compares as changed against any image.
  void Clear(const common::graphics::Rectangle& rect);
  // The bounding box of the leaf tiles whose hashes differ from other's,
  // aligned to 8 pixels (it may reach up to 7 pixels beyond the right and
  // bottom edges); the empty box when none differs or this tree has no
  // levels. Against a tree of another geometry the whole image differs.
  common::graphics::Box Diff(const Tree& other) const;

  const IImage* GetImage() const { return m_pImage; }
  bool Valid() const { return m_levels != 0; }
  uint32_t Levels() const { return m_levels; }
  // The extent the geometry was taken from.
  common::graphics::Extent GetExtent() const { return m_extent; }
  uint32_t Columns(uint32_t level) const { return m_columns[level]; }
  uint32_t Rows(uint32_t level) const { return m_rows[level]; }
  uint64_t Count(uint32_t level) const { return m_counts[level]; }
  uint32_t Hash(uint32_t level, uint32_t column, uint32_t row) const {
    return m_hashes[level][uint64_t(row) * m_columns[level] + column];
  }
  // The hash of the whole image (0 without levels).
  uint32_t Top() const { return m_levels ? m_hashes[m_levels - 1][0] : 0; }

 private:
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // The tile range each level covers for a box within the geometry.
  struct Span {
    uint32_t c1, c2, r1, r2;  // inclusive
  };
  Span SpanOf(const common::graphics::Box& box, uint32_t level) const;
  // rect clipped to the geometry; false when nothing is left.
  bool Clip(const common::graphics::Rectangle& rect, common::graphics::Box& box) const;
  bool SameGeometry(const Tree& other) const;
  void HashLeaves(const common::graphics::Box& box);
  void HashParents(const common::graphics::Box& box);
  uint32_t HashParent(uint32_t level, uint32_t c, uint32_t r) const;
  void DiffTile(const Tree& other, uint32_t level, uint32_t c, uint32_t r, common::graphics::Box& out,
                bool& found) const;

  const IImage* m_pImage = nullptr;
  uint32_t m_levels = 0;
  common::graphics::Extent m_extent;
  uint64_t m_counts[MAX_LEVELS] = {};
  uint32_t m_columns[MAX_LEVELS] = {};
  uint32_t m_rows[MAX_LEVELS] = {};
  std::unique_ptr<uint32_t[]> m_hashes[MAX_LEVELS];
};

}  // namespace merkle
}  // namespace zel
