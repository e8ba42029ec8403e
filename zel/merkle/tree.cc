/*
 * Leaf tiles are hashed from pixels, every level above is hashed from the level below, and two
 * trees are compared by walking down from the top. Update, Copy and Clear share one course: Clip
 * cuts the rectangle to the geometry, SpanOf turns it into tile ranges, the leaves are written,
 * and HashParents then rebuilds the ancestors over the same box. Diff skips a subtree as soon as
 * its hashes match, so a leaf written without its ancestors being rebuilt could go unseen. The
 * vector and scalar hash paths must give identical values, since trees filled by either are
 * compared with each other.
 */
#include "zel/merkle/tree.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Only compiles the AVX2 code in; a run-time check of the processor decides whether it is used,
// and the target attribute on the function lets the rest of the file build without AVX2
// instructions.
#define ZEL_MERKLE_AVX2 1
#endif

#include "zel/zel/image.h"

namespace zel {
namespace merkle {

using common::graphics::Box;
using common::graphics::Extent;
using common::graphics::Rectangle;

namespace {

constexpr uint32_t TILE = 1u << Tree::TILE_SHIFT;
constexpr uint32_t TILE_ROW_BYTES = TILE * sizeof(Pixel);

// The byte goes in before the multiply, and the product wraps modulo 2^32. The vector code repeats
// exactly this order.
inline uint32_t Step(uint32_t hash, uint8_t byte) { return (hash ^ byte) * FNV_PRIME; }

// N whole tiles side by side, rows rows each. One FNV step depends on the
// one before, so a tile alone runs at the multiplier's latency; n tiles
// interleaved keep it busy.
template <unsigned N>
void HashWholeTiles(const uint8_t* first, uint64_t strideBytes, uint32_t rows, uint32_t* out) {
  // Kept in a local array, not in out: byte pointers may alias anything, so hashing straight into
  // out would force the compiler to reload and store around each step.
  uint32_t h[N];
  for (unsigned k = 0; k < N; ++k) h[k] = FNV_OFFSET_BASIS;
  for (uint32_t row = 0; row < rows; ++row) {
    const uint8_t* p = first + row * strideBytes;
    // A whole tile row is consumed before the next pixel row starts, so each tile sees its bytes
    // in the same order as the row-by-row Fnv1a calls used at the right edge.
    for (unsigned b = 0; b < TILE_ROW_BYTES; ++b)
      for (unsigned k = 0; k < N; ++k) h[k] = Step(h[k], p[k * TILE_ROW_BYTES + b]);
  }
  for (unsigned k = 0; k < N; ++k) out[k] = h[k];
}

#ifdef ZEL_MERKLE_AVX2
// G groups of 8 whole tiles side by side, one tile in each 32-bit lane: a
// tile row of 8 tiles is transposed so that one vector holds the same pixel
// of each, then each of its 4 bytes is one FNV step of all 8 lanes. G groups
// interleaved hide the latency of the multiply.
template <unsigned G>
__attribute__((target("avx2"))) void HashWholeTilesAvx2(const uint8_t* first, uint64_t strideBytes, uint32_t rows,
                                                        uint32_t* out) {
  // Lane k of h[g] is the running hash of tile 8 * g + k.
  __m256i h[G];
  for (unsigned g = 0; g < G; ++g) h[g] = _mm256_set1_epi32(int32_t(FNV_OFFSET_BASIS));
  const __m256i prime = _mm256_set1_epi32(int32_t(FNV_PRIME));
  // Byte j of each 32-bit lane, zero-extended.
  __m256i byteOf[4];
  for (unsigned j = 0; j < 4; ++j) {
    alignas(32) int8_t m[32];
    // The shuffle works inside each 128-bit half, hence i % 16. For j = 1 the low bytes of the
    // lanes take source bytes 1, 5, 9 and 13 of their half; an index of 0x80 writes zero, which
    // clears the other three bytes.
    for (unsigned i = 0; i < 32; ++i) m[i] = i % 4 == 0 ? int8_t(i % 16 + j) : int8_t(0x80);
    byteOf[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
  }
  for (uint32_t row = 0; row < rows; ++row) {
    const uint8_t* p = first + row * strideBytes;
    __m256i pixel[G][8];
    for (unsigned g = 0; g < G; ++g) {
      // Each load takes 32 bytes, one tile row of 8 pixels, so this path holds only while a Pixel
      // is 4 bytes.
      __m256i a[8];
      for (unsigned k = 0; k < 8; ++k)
        a[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + (g * 8 + k) * TILE_ROW_BYTES));
      // The 32-bit unpacks pair neighbouring tiles and the 64-bit ones join the pairs into fours.
      // Both work within 128-bit halves, so c0 ends up with pixel 0 of tiles 0 to 3 in its low
      // half and pixel 4 of the same tiles in its high half.
      const __m256i b0 = _mm256_unpacklo_epi32(a[0], a[1]), b1 = _mm256_unpackhi_epi32(a[0], a[1]);
      const __m256i b2 = _mm256_unpacklo_epi32(a[2], a[3]), b3 = _mm256_unpackhi_epi32(a[2], a[3]);
      const __m256i b4 = _mm256_unpacklo_epi32(a[4], a[5]), b5 = _mm256_unpackhi_epi32(a[4], a[5]);
      const __m256i b6 = _mm256_unpacklo_epi32(a[6], a[7]), b7 = _mm256_unpackhi_epi32(a[6], a[7]);
      const __m256i c0 = _mm256_unpacklo_epi64(b0, b2), c1 = _mm256_unpackhi_epi64(b0, b2);
      const __m256i c2 = _mm256_unpacklo_epi64(b1, b3), c3 = _mm256_unpackhi_epi64(b1, b3);
      const __m256i c4 = _mm256_unpacklo_epi64(b4, b6), c5 = _mm256_unpackhi_epi64(b4, b6);
      const __m256i c6 = _mm256_unpacklo_epi64(b5, b7), c7 = _mm256_unpackhi_epi64(b5, b7);
      // Selector 0x20 joins two low halves and 0x31 two high ones: c0 and c4 give pixel 0 of all
      // eight tiles here, and pixel 4 further down.
      pixel[g][0] = _mm256_permute2x128_si256(c0, c4, 0x20);
      pixel[g][1] = _mm256_permute2x128_si256(c1, c5, 0x20);
      pixel[g][2] = _mm256_permute2x128_si256(c2, c6, 0x20);
      pixel[g][3] = _mm256_permute2x128_si256(c3, c7, 0x20);
      pixel[g][4] = _mm256_permute2x128_si256(c0, c4, 0x31);
      pixel[g][5] = _mm256_permute2x128_si256(c1, c5, 0x31);
      pixel[g][6] = _mm256_permute2x128_si256(c2, c6, 0x31);
      pixel[g][7] = _mm256_permute2x128_si256(c3, c7, 0x31);
    }
    // Pixels, then bytes from the lowest up, follow memory order. The group loop is innermost so
    // that consecutive multiplies do not depend on each other.
    for (unsigned w = 0; w < 8; ++w)
      for (unsigned j = 0; j < 4; ++j)
        for (unsigned g = 0; g < G; ++g)
          h[g] = _mm256_mullo_epi32(_mm256_xor_si256(h[g], _mm256_shuffle_epi8(pixel[g][w], byteOf[j])), prime);
  }
  for (unsigned g = 0; g < G; ++g) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * g), h[g]);
}

// Applies to every tree in the process and is read again for each row of tiles. Existing hashes
// stay comparable after a switch, as both paths agree.
bool g_scalarOnly = false;

bool UseAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && !g_scalarOnly;
}
#endif

}  // namespace

void Tree::SetScalarOnly(bool scalar) {
#ifdef ZEL_MERKLE_AVX2
  g_scalarOnly = scalar;
#else
  (void)scalar;
#endif
}

// With n of 0 the hash comes back unchanged. Feeding the result into the next call equals hashing
// the joined bytes, which is how an edge tile is hashed row by row.
uint32_t Fnv1a(const void* data, size_t n, uint32_t hash) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) hash = Step(hash, p[i]);
  return hash;
}

uint32_t Tree::LevelCount(Extent extent) {
  const uint32_t m = std::max(extent.width, extent.height);
  // A larger side of 2 would make bits - 2 wrap below zero, and 16385 would give 13 levels, one
  // more than the arrays hold. 16384 gives 14 - 2 = 12, exactly MAX_LEVELS.
  if (extent.width == 0 || extent.height == 0 || m < MIN_SIDE || m > MAX_SIDE) return 0;
  // Bit length of m - 1 (at least 3 here) minus 2.
  uint32_t bits = 0;
  // For a side of 100, 99 has 7 bits, so there are 5 levels and the top tile spans 128 pixels. A
  // side of 16 gives 2 levels, 17 gives 3.
  for (uint32_t v = m - 1; v; v >>= 1) ++bits;
  return bits - 2;
}

Tree::Tree(const IImage& image, bool update) {
  Init(&image);
  if (update) Update(Rectangle(0, 0, m_extent.width, m_extent.height));
}

void Tree::Init(const IImage* image) {
  // Clears all levels first; otherwise a smaller image would leave the sizes and arrays of the
  // higher levels behind.
  Terminate();
  m_pImage = image;
  if (!image) return;
  m_extent = image->GetExtent();
  m_levels = LevelCount(m_extent);
  for (uint32_t i = 0; i < m_levels; ++i) {
    const uint32_t shift = i + TILE_SHIFT;
    // Division rounded up: a width of 100 gives 99 >> 3 = 12, plus 1, so 13 columns at level 0 and
    // 7 at level 1. The subtraction cannot wrap, since a zero side yields no levels and the loop
    // does not run.
    m_columns[i] = ((m_extent.width - 1) >> shift) + 1;
    m_rows[i] = ((m_extent.height - 1) >> shift) + 1;
    m_counts[i] = uint64_t(m_columns[i]) * m_rows[i];
    m_hashes[i].reset(new uint32_t[m_counts[i]]());
  }
}

void Tree::Terminate() {
  for (uint32_t i = 0; i < MAX_LEVELS; ++i) {
    m_hashes[i].reset();
    m_counts[i] = 0;
    m_columns[i] = 0;
    m_rows[i] = 0;
  }
  m_levels = 0;
  m_extent = Extent();
  m_pImage = nullptr;
}

// The pointer is passed by value, so it survives Terminate resetting m_pImage.
void Tree::Reinit() { Init(m_pImage); }

void Tree::Resize(bool update) {
  Reinit();
  if (update) Update(Rectangle(0, 0, m_extent.width, m_extent.height));
}

bool Tree::Clip(const Rectangle& rect, Box& box) const {
  // Computed in 64 bits because x + width may exceed a 32-bit int. A rectangle at x = -3 with
  // width 10 is cut to columns 0 up to, but not including, 7.
  const int64_t x1 = std::max<int64_t>(rect.x, 0), y1 = std::max<int64_t>(rect.y, 0);
  const int64_t x2 = std::min<int64_t>(int64_t(rect.x) + rect.width, m_extent.width);
  const int64_t y2 = std::min<int64_t>(int64_t(rect.y) + rect.height, m_extent.height);
  if (!m_levels || x1 >= x2 || y1 >= y2) return false;
  box = Box(int32_t(x1), int32_t(y1), int32_t(x2), int32_t(y2));
  return true;
}

// The box must be non-empty and lie within the geometry. Its x2 and y2 are exclusive, hence the -
// 1: x from 5 to 17 touches leaf columns 0 to 2, but x from 5 to 16 only 0 and 1.
Tree::Span Tree::SpanOf(const Box& box, uint32_t level) const {
  const uint32_t shift = level + TILE_SHIFT;
  return Span{uint32_t(box.x1) >> shift, uint32_t(box.x2 - 1) >> shift, uint32_t(box.y1) >> shift,
              uint32_t(box.y2 - 1) >> shift};
}

// Column and row counts follow from the extent alone, so equal extents mean arrays of equal size
// and the same index for the same tile in both trees.
bool Tree::SameGeometry(const Tree& other) const { return m_levels == other.m_levels && m_extent == other.m_extent; }

void Tree::Update(const Rectangle& rect) {
  Box box;
  if (!Clip(rect, box)) return;
  // The image may have shrunk ahead of this tree's resize: read no pixel it
  // no longer holds.
  const Extent now = m_pImage->GetExtent();
  const uint32_t stride = m_pImage->GetStride();
  const int64_t w = std::min(m_extent.width, now.width), h = std::min(m_extent.height, now.height);
  // The last row needs only w pixels, not a full stride. If the buffer is too short for that,
  // every hash stays as it was.
  if (w == 0 || h == 0 || stride < w || m_pImage->AsBuffer().Length() < uint64_t(stride) * uint64_t(h - 1) + w) return;
  const Box readable = box.Intersect(Box(0, 0, int32_t(w), int32_t(h)));
  // Tiles wholly outside the readable part keep their former hashes.
  if (readable != Box()) HashLeaves(readable);
  HashParents(box);
}

void Tree::HashLeaves(const Box& box) {
  const Extent now = m_pImage->GetExtent();
  const uint32_t width = std::min(m_extent.width, now.width), height = std::min(m_extent.height, now.height);
  const uint64_t strideBytes = uint64_t(m_pImage->GetStride()) * sizeof(Pixel);
  const uint8_t* pixels = reinterpret_cast<const uint8_t*>(m_pImage->AsBuffer().Data());
  const Span s = SpanOf(box, 0);
  const uint32_t columns = m_columns[0];
  // Tiles wholly inside the readable width go through the interleaved path.
  const uint32_t wholeColumns = width / TILE;
  for (uint32_t r = s.r1; r <= s.r2; ++r) {
    const uint32_t y0 = r * TILE;
    // Tiles at the bottom edge hash only the rows that exist. The subtraction cannot wrap, because
    // the box was already cut to the readable height.
    const uint32_t rows = std::min(TILE, height - y0);
    const uint8_t* row = pixels + uint64_t(y0) * strideBytes;
    uint32_t* out = m_hashes[0].get() + uint64_t(r) * columns;
    uint32_t c = s.c1;
    // At a width of 100, columns 0 to 11 are whole and column 12 has 4 pixels, left to the last
    // loop. With AVX2, 45 whole tiles go as 32 + 8 + 4 + 1.
    const uint32_t wholeEnd = std::min(s.c2 + 1, wholeColumns);
#ifdef ZEL_MERKLE_AVX2
    if (UseAvx2()) {
      for (; c + 32 <= wholeEnd; c += 32)
        HashWholeTilesAvx2<4>(row + uint64_t(c) * TILE_ROW_BYTES, strideBytes, rows, out + c);
      for (; c + 8 <= wholeEnd; c += 8)
        HashWholeTilesAvx2<1>(row + uint64_t(c) * TILE_ROW_BYTES, strideBytes, rows, out + c);
    }
#endif
    // Finds work only when the vector loops did not run, as they leave fewer than 8 whole tiles.
    for (; c + 8 <= wholeEnd; c += 8) HashWholeTiles<8>(row + uint64_t(c) * TILE_ROW_BYTES, strideBytes, rows, out + c);
    for (; c + 4 <= wholeEnd; c += 4) HashWholeTiles<4>(row + uint64_t(c) * TILE_ROW_BYTES, strideBytes, rows, out + c);
    for (; c < wholeEnd; ++c) HashWholeTiles<1>(row + uint64_t(c) * TILE_ROW_BYTES, strideBytes, rows, out + c);
    // The tile at the right edge hashes its visible columns only.
    for (; c <= s.c2; ++c) {
      const uint32_t x0 = c * TILE;
      const uint32_t bytes = (std::min(TILE, width - x0)) * uint32_t(sizeof(Pixel));
      uint32_t hash = FNV_OFFSET_BASIS;
      for (uint32_t y = 0; y < rows; ++y)
        hash = Fnv1a(row + y * strideBytes + uint64_t(x0) * sizeof(Pixel), bytes, hash);
      out[c] = hash;
    }
  }
}

// Needs a level of at least 1 whose level below is already up to date.
uint32_t Tree::HashParent(uint32_t level, uint32_t c, uint32_t r) const {
  const uint32_t below = level - 1;
  const uint32_t columns = m_columns[below];
  const uint32_t* hashes = m_hashes[below].get();
  // An odd count below leaves the last parent without a right or bottom child: with 13 columns
  // below, parent 6 has only column 12.
  const bool right = 2 * c + 1 < columns, bottom = 2 * r + 1 < m_rows[below];
  uint32_t children[4];
  unsigned n = 0;
  const uint64_t top = uint64_t(2 * r) * columns + 2 * c;
  children[n++] = hashes[top];
  if (right) children[n++] = hashes[top + 1];
  if (bottom) children[n++] = hashes[top + columns];
  if (right && bottom) children[n++] = hashes[top + columns + 1];
  uint32_t hash = FNV_OFFSET_BASIS;
  // Bytes are taken by shifting, lowest first, so the result does not depend on the machine's byte
  // order.
  for (unsigned i = 0; i < n; ++i)
    for (unsigned b = 0; b < 4; ++b) hash = Step(hash, uint8_t(children[i] >> (8 * b)));
  return hash;
}

void Tree::HashParents(const Box& box) {
  // Runs upwards because each level reads the one just finished. The same box works at every
  // level, as a larger shift maps it to the ancestors of its leaves.
  for (uint32_t j = 1; j < m_levels; ++j) {
    const Span s = SpanOf(box, j);
    uint32_t* out = m_hashes[j].get();
    for (uint32_t r = s.r1; r <= s.r2; ++r)
      for (uint32_t c = s.c1; c <= s.c2; ++c) out[uint64_t(r) * m_columns[j] + c] = HashParent(j, c, r);
  }
}

void Tree::Copy(const Tree& other, const Rectangle& rect) {
  Box box;
  if (!SameGeometry(other) || !Clip(rect, box)) return;
  const Span s = SpanOf(box, 0);
  const uint64_t columns = m_columns[0];
  // When the span is full width its rows are contiguous, so a single copy does.
  if (s.c1 == 0 && s.c2 + 1 == columns) {
    memcpy(m_hashes[0].get() + s.r1 * columns, other.m_hashes[0].get() + s.r1 * columns,
           (uint64_t(s.r2) - s.r1 + 1) * columns * sizeof(uint32_t));
  } else {
    for (uint64_t r = s.r1; r <= s.r2; ++r)
      memcpy(m_hashes[0].get() + r * columns + s.c1, other.m_hashes[0].get() + r * columns + s.c1,
             (uint64_t(s.c2) - s.c1 + 1) * sizeof(uint32_t));
  }
  // Ancestors come from this tree's own tiles, not other's: a tile outside
  // rect that still differs keeps its ancestors differing.
  HashParents(box);
}

// Whole tiles are zeroed even where rect touches them only partly. Zero equals zero, so an area
// cleared in both trees shows no difference until one is updated.
void Tree::Clear(const Rectangle& rect) {
  Box box;
  if (!Clip(rect, box)) return;
  const Span s = SpanOf(box, 0);
  const uint64_t columns = m_columns[0];
  for (uint64_t r = s.r1; r <= s.r2; ++r)
    memset(m_hashes[0].get() + r * columns + s.c1, 0, (uint64_t(s.c2) - s.c1 + 1) * sizeof(uint32_t));
  HashParents(box);
}

void Tree::DiffTile(const Tree& other, uint32_t level, uint32_t c, uint32_t r, Box& out, bool& found) const {
  const uint64_t index = uint64_t(r) * m_columns[level] + c;
  // Matching hashes end the descent here, which is where the time is saved.
  if (m_hashes[level][index] == other.m_hashes[level][index]) return;
  if (level == 0) {
    const Box tile(int32_t(c * TILE), int32_t(r * TILE), int32_t((c + 1) * TILE), int32_t((r + 1) * TILE));
    if (!found) {
      out = tile;
      found = true;
    } else {
      // The result is one box, so two differing tiles in opposite corners also take in everything
      // between them.
      out = Box(std::min(out.x1, tile.x1), std::min(out.y1, tile.y1), std::max(out.x2, tile.x2),
                std::max(out.y2, tile.y2));
    }
    return;
  }
  const uint32_t below = level - 1;
  const bool right = 2 * c + 1 < m_columns[below], bottom = 2 * r + 1 < m_rows[below];
  DiffTile(other, below, 2 * c, 2 * r, out, found);
  if (right) DiffTile(other, below, 2 * c + 1, 2 * r, out, found);
  if (bottom) DiffTile(other, below, 2 * c, 2 * r + 1, out, found);
  if (right && bottom) DiffTile(other, below, 2 * c + 1, 2 * r + 1, out, found);
}

// Not symmetric when geometries differ: the box returned covers this tree's own tiles, and a tree
// without levels reports nothing whatever other holds.
Box Tree::Diff(const Tree& other) const {
  if (!m_levels) return Box();
  if (!SameGeometry(other)) {
    const uint32_t columns = m_columns[0], rows = m_rows[0];
    return Box(0, 0, int32_t(columns * TILE), int32_t(rows * TILE));
  }
  Box out;
  bool found = false;
  // The top level is always a single tile, so the walk starts at column 0, row 0.
  DiffTile(other, m_levels - 1, 0, 0, out, found);
  return out;
}

}  // namespace merkle
}  // namespace zel
