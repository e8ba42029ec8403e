// The UTF decoders and the locale path on arbitrary input: measuring and
// filling agree, nothing is written past the destination, lenient output is
// always well-formed, and valid UTF-8 survives a round trip.
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/conv.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class S, class D, class F>
int64_t MeasureFill(F f, const S* src, uint32_t flags, std::vector<D>& out) {
  int64_t n = f(nullptr, 0, src, flags);
  out.clear();
  if (n < 0) return n;
  std::vector<D> dst(size_t(n) + 1);
  Check(f(dst.data(), size_t(n) + 1, src, flags) == n);
  Check(dst[size_t(n)] == 0);
  if (n > 0) Check(f(dst.data(), size_t(n), src, flags) == QELCONV_TOO_SMALL);
  dst.resize(size_t(n));
  out = dst;
  return n;
}

template <class S, class D, class F>
int64_t Both(F f, const S* src, std::vector<D>& out) {
  std::vector<D> strictOut;
  int64_t strict = MeasureFill<S, D>(f, src, QELCONV_STRICT, strictOut);
  int64_t lenient = MeasureFill<S, D>(f, src, QELCONV_LENIENT, out);
  // Strict succeeds only with the lenient result.
  if (strict >= 0) Check(strict == lenient && strictOut == out);
  return lenient;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> s8(data, data + size);
  s8.push_back(0);
  std::vector<uint16_t> s16(size / 2 + 1, 0);
  memcpy(s16.data(), data, size / 2 * 2);
  std::vector<uint32_t> s32(size / 4 + 1, 0);
  memcpy(s32.data(), data, size / 4 * 4);

  std::vector<uint16_t> o16;
  std::vector<uint32_t> o32;
  std::vector<char> o8, back;

  // UTF-8 source: well-formed exactly when either conversion succeeds.
  int64_t a = Both<char, uint16_t>(QELUTF8ToUTF16Str, s8.data(), o16);
  int64_t b = Both<char, uint32_t>(QELUTF8ToUTF32Str, s8.data(), o32);
  Check((a >= 0) == (b >= 0));
  if (b >= 0) {
    o32.push_back(0);
    Check(MeasureFill<uint32_t, char>(QELUTF32ToUTF8Str, o32.data(), QELCONV_STRICT, back) >= 0);
    Check(back.size() == strlen(s8.data()) && (back.empty() || memcmp(back.data(), s8.data(), back.size()) == 0));
    o16.push_back(0);
    Check(MeasureFill<uint16_t, char>(QELUTF16ToUTF8Str, o16.data(), QELCONV_STRICT, back) >= 0);
    Check(back.size() == strlen(s8.data()) && (back.empty() || memcmp(back.data(), s8.data(), back.size()) == 0));
  }

  // UTF-16 and UTF-32 sources: lenient always succeeds (with room) and its
  // output passes a strict conversion.
  Check(Both<uint16_t, char>(QELUTF16ToUTF8Str, s16.data(), o8) >= 0);
  o8.push_back(0);
  Check(MeasureFill<char, uint32_t>(QELUTF8ToUTF32Str, o8.data(), QELCONV_STRICT, o32) >= 0);
  Check(Both<uint16_t, uint32_t>(QELUTF16ToUTF32Str, s16.data(), o32) >= 0);
  o32.push_back(0);
  Check(MeasureFill<uint32_t, uint16_t>(QELUTF32ToUTF16Str, o32.data(), QELCONV_STRICT, o16) >= 0);

  Check(Both<uint32_t, char>(QELUTF32ToUTF8Str, s32.data(), o8) >= 0);
  o8.push_back(0);
  Check(MeasureFill<char, uint16_t>(QELUTF8ToUTF16Str, o8.data(), QELCONV_STRICT, o16) >= 0);
  Check(Both<uint32_t, uint16_t>(QELUTF32ToUTF16Str, s32.data(), o16) >= 0);
  o16.push_back(0);
  Check(MeasureFill<uint16_t, uint32_t>(QELUTF16ToUTF32Str, o16.data(), QELCONV_STRICT, o32) >= 0);

  // The locale path (the process stays in the C locale).
  int64_t n = QELStrToUTF8Str(nullptr, 0, s8.data());
  if (n >= 0) {
    std::vector<char> d(size_t(n) + 1);
    Check(QELStrToUTF8Str(d.data(), d.size(), s8.data()) == n);
  }
  n = QELUTF8StrToStr(nullptr, 0, s8.data());
  if (n >= 0) {
    std::vector<char> d(size_t(n) + 1);
    Check(QELUTF8StrToStr(d.data(), d.size(), s8.data()) == n);
  }
  return 0;
}
