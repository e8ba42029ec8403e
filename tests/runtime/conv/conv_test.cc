// Text conversion: the UTF forms against Python's codecs on random valid and
// ill-formed strings, measure-then-fill agreement, the edges at the
// terminator, and the locale path under the C and C.UTF-8 locales.
#include <locale.h>
#include <stdlib.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/conv.h"

namespace {

// One element per code unit, whatever the form, so that UTF-8, UTF-16 and UTF-32 results can be
// compared as the same type.
typedef std::vector<uint32_t> Units;

// Reads one field of a vector line: "!" stands for no result and returns false, "-" is an empty
// sequence, and anything else is a comma-separated list of hex units, so "c3,a9" gives {0xC3,
// 0xA9}. The output is cleared in each case.
bool ParseUnits(const std::string& s, Units& out) {
  out.clear();
  if (s == "!") return false;
  if (s == "-") return true;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(uint32_t(std::stoul(item, nullptr, 16)));
  return true;
}

struct Vector {
  // 8, 16 or 32: the width of the source units, which selects the functions to test.
  int form;
  Units src;
  bool valid;  // UTF-8 source well-formed
  Units out8, out16, out32;
  // Whether a UTF-16 or UTF-32 source must also pass in strict mode. The test does not consult it
  // for UTF-8 sources.
  bool strictOk;
};

// Runs the Python script through the shell and parses one vector per output line, made of six
// fields parted by spaces. If the command cannot be started the result is empty, which the caller
// notices by checking the count.
std::vector<Vector> PythonVectors(int seed, int count) {
  std::string cmd = std::string("python3 ") + UTF_VECTORS_PY + " " + std::to_string(seed) + " " + std::to_string(count);
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<Vector> out;
  if (!p) return out;
  // A line has to fit into this buffer with its newline; a longer one would be read as two
  // vectors.
  char line[8192];
  while (fgets(line, sizeof line, p)) {
    std::istringstream is(line);
    Vector v;
    std::string src, a, b, c;
    int ok;
    is >> v.form >> src >> a >> b >> c >> ok;
    ParseUnits(src, v.src);
    // Validity comes from the UTF-8 field alone: a "!" there marks an ill-formed source. The
    // results for the other two fields are not looked at.
    v.valid = ParseUnits(a, v.out8);
    ParseUnits(b, v.out16);
    ParseUnits(c, v.out32);
    v.strictOk = ok != 0;
    out.push_back(v);
  }
  // A script that fails after printing some lines shows here in its exit status.
  EXPECT_EQ(0, pclose(p));
  return out;
}

// A typed source with its terminator.
template <class T>
std::vector<T> Source(const Units& u) {
  // Narrows each unit to the source type. A byte of 0x80 or more may become a negative char, with
  // the same bits.
  std::vector<T> s(u.begin(), u.end());
  s.push_back(0);
  return s;
}

// Measures, fills exactly, and checks that one unit less is refused.
// Returns the code, or the length with the units in out.
template <class S, class D, class F>
int64_t MeasureFill(F f, const std::vector<S>& src, Units& out, uint32_t flags) {
  // A null destination asks for the length, not counting the terminator, or a negative code for a
  // bad source.
  int64_t n = f(nullptr, 0, src.data(), flags);
  if (n < 0) return n;
  // Two units more than the text: one for the terminator and one as a guard. For a length of 3 the
  // buffer has 5 units, of which dst[3] must become 0 and dst[4] must keep 0x55.
  std::vector<D> dst(size_t(n) + 2, D(0x55));
  int64_t m = f(dst.data(), size_t(n) + 1, src.data(), flags);
  EXPECT_EQ(n, m) << "fill disagrees with measure";
  EXPECT_EQ(D(0), dst[size_t(n)]) << "terminator";
  EXPECT_EQ(D(0x55), dst[size_t(n) + 1]) << "wrote past the destination";
  // Room for the text but not for its terminator must count as too small.
  EXPECT_EQ(QELCONV_TOO_SMALL, f(dst.data(), size_t(n), src.data(), flags));
  // Widening char to uint32_t extends the sign where char is signed, so 0xC3 arrives as
  // 0xFFFFFFC3. Callers that ask for UTF-8 must mask the units.
  out.assign(dst.begin(), dst.begin() + n);
  return n;
}

std::string Describe(const Vector& v) {
  std::ostringstream os;
  os << "form " << v.form << " src";
  for (uint32_t u : v.src) os << ' ' << std::hex << u;
  return os.str();
}

TEST(UtfConversion, MatchesPythonCodecs) {
  std::vector<Vector> vectors = PythonVectors(11, 600);
  // Fails early if the script did not run or stopped short; otherwise the loop would pass with too
  // few vectors.
  ASSERT_EQ(600u, vectors.size());
  for (const Vector& v : vectors) {
    SCOPED_TRACE(Describe(v));
    Units got;
    if (v.form == 8) {
      auto s = Source<char>(v.src);
      // Both modes must give the same outcome for UTF-8 input: leniency does not extend to
      // ill-formed bytes.
      for (uint32_t flags : {QELCONV_LENIENT, QELCONV_STRICT}) {
        int64_t n16 = MeasureFill<char, uint16_t>(QELUTF8ToUTF16Str, s, got, flags);
        if (v.valid) {
          ASSERT_EQ(int64_t(v.out16.size()), n16);
          EXPECT_EQ(v.out16, got);
        } else {
          // Either code is accepted for an ill-formed source here, as the vectors do not say which
          // one applies.
          EXPECT_TRUE(n16 == QELCONV_ILLEGAL || n16 == QELCONV_INCOMPLETE) << n16;
        }
        int64_t n32 = MeasureFill<char, uint32_t>(QELUTF8ToUTF32Str, s, got, flags);
        if (v.valid) {
          ASSERT_EQ(int64_t(v.out32.size()), n32);
          EXPECT_EQ(v.out32, got);
        } else {
          // Both targets must refuse the same source with the same code.
          EXPECT_EQ(n16, n32);
        }
      }
      continue;
    }
    for (uint32_t flags : {QELCONV_LENIENT, QELCONV_STRICT}) {
      // Lenient conversion has to succeed on any UTF-16 or UTF-32 source, strict conversion just
      // on those marked for it.
      bool expectOk = flags == QELCONV_LENIENT || v.strictOk;
      int64_t n8, nOther;
      Units other;
      // The second target is the form that is neither UTF-8 nor the source: UTF-32 for a UTF-16
      // source and UTF-16 for a UTF-32 one.
      const Units& expectOther = v.form == 16 ? v.out32 : v.out16;
      if (v.form == 16) {
        auto s = Source<uint16_t>(v.src);
        n8 = MeasureFill<uint16_t, char>(QELUTF16ToUTF8Str, s, got, flags);
        nOther = MeasureFill<uint16_t, uint32_t>(QELUTF16ToUTF32Str, s, other, flags);
      } else {
        auto s = Source<uint32_t>(v.src);
        n8 = MeasureFill<uint32_t, char>(QELUTF32ToUTF8Str, s, got, flags);
        nOther = MeasureFill<uint32_t, uint16_t>(QELUTF32ToUTF16Str, s, other, flags);
      }
      if (!expectOk) {
        EXPECT_EQ(QELCONV_ILLEGAL, n8);
        EXPECT_EQ(QELCONV_ILLEGAL, nOther);
        // A refused conversion leaves the outputs unfilled, so there are no units to compare.
        continue;
      }
      ASSERT_EQ(int64_t(v.out8.size()), n8);
      // Undoes the sign extension from MeasureFill before comparing with plain byte values.
      for (uint32_t& u : got) u &= 0xFF;
      EXPECT_EQ(v.out8, got);
      ASSERT_EQ(int64_t(expectOther.size()), nOther);
      EXPECT_EQ(expectOther, other);
    }
  }
}

TEST(UtfConversion, EdgesAtTheTerminator) {
  struct Case {
    const char* name;
    std::string utf8;
    // Expected length in units without the terminator, or a negative code; the next field is the
    // same for UTF-16. They differ for U+1F600, which takes 1 unit in UTF-32 and 2 in UTF-16.
    int64_t to32;
    int64_t to16;
  } cases[] = {
      {"e acute", "\xC3\xA9", 1, 1},
      {"4-byte lead before the terminator", "a\xF0", QELCONV_INCOMPLETE, QELCONV_INCOMPLETE},
      {"3-byte lead before the terminator", "\xE2", QELCONV_INCOMPLETE, QELCONV_INCOMPLETE},
      // The terminator is no continuation byte: the sequence is ill-formed.
      {"3-byte sequence cut before the terminator", "\xE2\x82", QELCONV_ILLEGAL, QELCONV_ILLEGAL},
      {"2-byte lead before the terminator", "\xC3", QELCONV_ILLEGAL, QELCONV_ILLEGAL},
      {"overlong NUL", "\xC0\x80", QELCONV_ILLEGAL, QELCONV_ILLEGAL},
      {"encoded surrogate", "\xED\xA0\x80", QELCONV_ILLEGAL, QELCONV_ILLEGAL},
      {"above U+10FFFF", "\xF4\x90\x80\x80", QELCONV_ILLEGAL, QELCONV_ILLEGAL},
      {"F8 lead", "\xF8\x88\x80\x80\x80", QELCONV_ILLEGAL, QELCONV_ILLEGAL},
      {"U+1F600 takes a pair", "\xF0\x9F\x98\x80", 1, 2},
      {"empty", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.to32, QELUTF8ToUTF32Str(nullptr, 0, c.utf8.c_str()));
    EXPECT_EQ(c.to16, QELUTF8ToUTF16Str(nullptr, 0, c.utf8.c_str()));
  }
  // Filled with 7 beforehand so that the 0 checked below must have been written as the terminator.
  uint32_t out[2] = {7, 7};
  ASSERT_EQ(1, QELUTF8ToUTF32Str(out, 2, "\xC3\xA9"));
  EXPECT_EQ(0xE9u, out[0]);
  EXPECT_EQ(0u, out[1]);
  // No room for a pair's second unit.
  uint16_t pair[2];
  // The pair takes two units and the terminator a third, so a capacity of 2 is refused.
  EXPECT_EQ(QELCONV_TOO_SMALL, QELUTF8ToUTF16Str(pair, 2, "\xF0\x9F\x98\x80"));
  // Even an empty text needs one unit for its terminator.
  EXPECT_EQ(QELCONV_TOO_SMALL, QELUTF8ToUTF16Str(pair, 0, ""));
}

TEST(UtfConversion, LenientOutputIsWellFormed) {
  // Surrogate and out-of-range values must never come out as such.
  const uint32_t src32[] = {0xD800, 0xDFFF, 0x110000, 0xFFFFFFFF, 0x41, 0};
  char utf8[32];
  // Each of the four bad values becomes U+FFFD, which is 3 bytes in UTF-8, and the letter takes 1:
  // 4 * 3 + 1 = 13. No flags are given, so this also shows that lenient is the default.
  ASSERT_EQ(13, QELUTF32ToUTF8Str(utf8, sizeof utf8, src32));
  EXPECT_EQ(std::string("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                        "A"),
            std::string(utf8));
  EXPECT_EQ(QELCONV_ILLEGAL, QELUTF32ToUTF8Str(utf8, sizeof utf8, src32, QELCONV_STRICT));
  // Three kinds of unpaired surrogate: a low one alone, a high one followed by a letter, and a
  // high one right before the terminator. The letter after the high surrogate must survive and not
  // be swallowed with it.
  const uint16_t src16[] = {0xDC00, 0xD800, 0x41, 0xD800, 0};
  uint32_t out32[8];
  ASSERT_EQ(4, QELUTF16ToUTF32Str(out32, 8, src16));
  EXPECT_EQ(Units({0xFFFD, 0xFFFD, 0x41, 0xFFFD}), Units(out32, out32 + 4));
  // Strict mode already refuses the source while measuring.
  EXPECT_EQ(QELCONV_ILLEGAL, QELUTF16ToUTF8Str(nullptr, 0, src16, QELCONV_STRICT));
}

TEST(UtfConversion, Lengths) {
  // Lengths count units, not characters: the two-byte letter plus x gives 3, and the unpaired
  // surrogate here counts as one unit.
  const uint16_t s16[] = {1, 2, 0xD800, 0};
  const uint32_t s32[] = {5, 0};
  EXPECT_EQ(3u, QELUTF8StrLen("\xC3\xA9x"));
  EXPECT_EQ(3u, QELUTF16StrLen(s16));
  EXPECT_EQ(1u, QELUTF32StrLen(s32));
}

// The locale path runs in a child so that the process's locale is its own.
struct LocaleCase {
  const char* name;
  bool toUtf8;
  std::string src;
  int64_t size;  // -1: measure with a null destination
  // Length without the terminator, or the error code that must come back.
  int64_t expect;
  const char* out = nullptr;  // what is written, when not the source
};

// Runs the cases in a forked child and passes if it exits with 0. Exit code 3 means that the
// locale could not be set, 1 that at least one case failed; the names of failed cases go to the
// child's standard error.
void RunLocaleCases(const char* locale, const std::vector<LocaleCase>& cases) {
  ASSERT_EXIT(
      {
        setenv("LC_ALL", locale, 1);
        if (!setlocale(LC_ALL, "")) _exit(3);
        int failures = 0;
        for (const LocaleCase& c : cases) {
          // Holds at least one byte even for size 0, so that case passes a real pointer with no
          // capacity and stays distinct from measuring, which passes null.
          std::vector<char> dst(c.size > 0 ? size_t(c.size) : 1, 'Z');
          char* d = c.size < 0 ? nullptr : dst.data();
          size_t n = c.size < 0 ? 0 : size_t(c.size);
          int64_t r = c.toUtf8 ? QELStrToUTF8Str(d, n, c.src.c_str()) : QELUTF8StrToStr(d, n, c.src.c_str());
          bool ok = r == c.expect;
          // The text is compared only after a successful conversion into a buffer. When the case
          // names no other output, the source itself is expected back.
          if (ok && d && r >= 0) ok = std::string(d) == (c.out ? c.out : c.src) && dst[size_t(r)] == 0;
          if (!ok) {
            fprintf(stderr, "%s: got %lld\n", c.name, (long long)r);
            ++failures;
          }
        }
        _exit(failures ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LocaleConversion, UnderLcAllC) {
  // The fill case below gives 3001 bytes: 3000 letters and the terminator.
  std::string longAscii(3000, 'q');  // measuring runs several scratch rounds
  RunLocaleCases("C", {
                          {"ascii to utf-8", true, "hello", 6, 5},
                          {"measure", true, "hello", -1, 5},
                          {"measure long", true, longAscii, -1, 3000},
                          {"fill long", true, longAscii, 3001, 3000},
                          {"one byte short", true, "hello", 5, QELCONV_TOO_SMALL},
                          {"size 0", true, "hello", 0, QELCONV_TOO_SMALL},
                          {"high byte is not ascii", true, "a\xE9", -1, QELCONV_ILLEGAL},
                          {"utf-8 to ascii", false, "plain", 6, 5},
                          {"e acute has no ascii form", false, "\xC3\xA9", -1, QELCONV_ILLEGAL},
                          {"empty", false, "", 1, 0},
                          // The converter drops a tag character: the measured
                          // size is enough room to convert into.
                          {"dropped character measured", false, "a\xF3\xA0\x80\xA0", -1, 1},
                          {"dropped character converted", false, "a\xF3\xA0\x80\xA0", 2, 1, "a"},
                          {"only a dropped character", false, "\xF3\xA0\x80\xA0", 1, 0, ""},
                      });
}

TEST(LocaleConversion, UnderUtf8Locale) {
  // Probes for the locale without changing that of the process. If it is missing the test is
  // skipped here, where the child could only fail with exit code 3.
  locale_t l = newlocale(LC_ALL_MASK, "C.UTF-8", locale_t(0));
  if (!l) GTEST_SKIP() << "no C.UTF-8 locale";
  freelocale(l);
  // The text with two accented letters has 2 + 1 + 2 = 5 bytes, so 6 is enough and 5 is one short.
  // A sequence cut at the end is reported as incomplete on this path, while the direct UTF
  // functions above call it illegal.
  RunLocaleCases("C.UTF-8", {
                                {"copy", true, "\xC3\xA9t\xC3\xA9", 6, 5},
                                {"measure", false, "\xC3\xA9t\xC3\xA9", -1, 5},
                                {"one byte short", true, "\xC3\xA9t\xC3\xA9", 5, QELCONV_TOO_SMALL},
                                {"ill-formed is not handed on", true, "a\xC0\x80", -1, QELCONV_ILLEGAL},
                                {"cut at the end", false, "a\xE2\x82", 8, QELCONV_INCOMPLETE},
                            });
}

}  // namespace
