#include "runtime/conv.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <string.h>

namespace {

const uint32_t kReplacement = 0xFFFD;
const uint32_t kMaxScalar = 0x10FFFF;

bool IsSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// ---- Decoders: each takes one code point from [*p, end) or fails. The
// sources always include their terminator, which decodes to 0.

// Number of bytes a UTF-8 sequence announces by its lead byte; 0 for bytes
// that can never begin one (continuation bytes, C0, C1, F5..FF).
unsigned Utf8SequenceLength(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 0;
}

// Well-formed UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.
bool IsLegalUtf8(const uint8_t* s, unsigned n) {
  switch (n) {
    case 1:
      return true;
    case 2:
      return s[1] >= 0x80 && s[1] <= 0xBF;
    case 3: {
      uint8_t lo = 0x80, hi = 0xBF;
      if (s[0] == 0xE0) lo = 0xA0;
      if (s[0] == 0xED) hi = 0x9F;
      return s[1] >= lo && s[1] <= hi && s[2] >= 0x80 && s[2] <= 0xBF;
    }
    case 4: {
      uint8_t lo = 0x80, hi = 0xBF;
      if (s[0] == 0xF0) lo = 0x90;
      if (s[0] == 0xF4) hi = 0x8F;
      return s[1] >= lo && s[1] <= hi && s[2] >= 0x80 && s[2] <= 0xBF && s[3] >= 0x80 && s[3] <= 0xBF;
    }
    default:
      return false;
  }
}

int64_t DecodeUtf8(const uint8_t*& p, const uint8_t* end, uint32_t& c) {
  unsigned n = Utf8SequenceLength(*p);
  if (n == 0) return QELCONV_ILLEGAL;
  if (size_t(end - p) < n) return QELCONV_INCOMPLETE;
  if (!IsLegalUtf8(p, n)) return QELCONV_ILLEGAL;
  switch (n) {
    case 1:
      c = p[0];
      break;
    case 2:
      c = (uint32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
      break;
    case 3:
      c = (uint32_t(p[0] & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      break;
    default:
      c = (uint32_t(p[0] & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) | (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      break;
  }
  p += n;
  return 0;
}

int64_t DecodeUtf16(const uint16_t*& p, const uint16_t* end, uint32_t& c, uint32_t flags) {
  uint32_t u = *p++;
  if (u >= 0xD800 && u <= 0xDBFF) {
    if (p < end && *p >= 0xDC00 && *p <= 0xDFFF) {
      c = 0x10000 + ((u - 0xD800) << 10) + (*p++ - 0xDC00);
      return 0;
    }
  } else if (u < 0xDC00 || u > 0xDFFF) {
    c = u;
    return 0;
  }
  // An unpaired surrogate; the unit after it is decoded on its own.
  if (flags != QELCONV_LENIENT) {
    --p;
    return QELCONV_ILLEGAL;
  }
  c = kReplacement;
  return 0;
}

int64_t DecodeUtf32(const uint32_t*& p, const uint32_t*, uint32_t& c, uint32_t flags) {
  uint32_t u = *p++;
  if (u > kMaxScalar || IsSurrogate(u)) {
    if (flags != QELCONV_LENIENT) {
      --p;
      return QELCONV_ILLEGAL;
    }
    u = kReplacement;
  }
  c = u;
  return 0;
}

// ---- Encoders: append one scalar value at out, bounded by limit unless it
// is null (measuring: only the position advances).

template <class U>
bool Room(U* out, U* limit, size_t n) {
  return !limit || size_t(limit - out) >= n;
}

bool EncodeUtf8(char*& out, char* limit, bool fill, uint32_t c) {
  uint8_t b[4];
  unsigned n;
  if (c < 0x80) {
    b[0] = uint8_t(c);
    n = 1;
  } else if (c < 0x800) {
    b[0] = uint8_t(0xC0 | (c >> 6));
    b[1] = uint8_t(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    b[0] = uint8_t(0xE0 | (c >> 12));
    b[1] = uint8_t(0x80 | ((c >> 6) & 0x3F));
    b[2] = uint8_t(0x80 | (c & 0x3F));
    n = 3;
  } else {
    b[0] = uint8_t(0xF0 | (c >> 18));
    b[1] = uint8_t(0x80 | ((c >> 12) & 0x3F));
    b[2] = uint8_t(0x80 | ((c >> 6) & 0x3F));
    b[3] = uint8_t(0x80 | (c & 0x3F));
    n = 4;
  }
  if (!Room(out, limit, n)) return false;
  if (fill) memcpy(out, b, n);
  out += n;
  return true;
}

bool EncodeUtf16(uint16_t*& out, uint16_t* limit, bool fill, uint32_t c) {
  if (c < 0x10000) {
    if (!Room(out, limit, 1)) return false;
    if (fill) out[0] = uint16_t(c);
    out += 1;
    return true;
  }
  if (!Room(out, limit, 2)) return false;
  if (fill) {
    c -= 0x10000;
    out[0] = uint16_t(0xD800 + (c >> 10));
    out[1] = uint16_t(0xDC00 + (c & 0x3FF));
  }
  out += 2;
  return true;
}

bool EncodeUtf32(uint32_t*& out, uint32_t* limit, bool fill, uint32_t c) {
  if (!Room(out, limit, 1)) return false;
  if (fill) *out = c;
  out += 1;
  return true;
}

template <class S>
size_t Length(const S* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// The conversion loop over the whole source including its terminator. With
// a null destination nothing is written: each unit is encoded into a scratch
// buffer only to count it.
template <class S, class D, class Decode, class Encode>
int64_t Convert(D* dst, size_t dstUnits, const S* src, Decode decode, Encode encode) {
  const S* p = src;
  const S* end = src + Length(src) + 1;
  D* out = dst;
  D* limit = dst ? dst + dstUnits : nullptr;
  size_t produced = 0;
  while (p < end) {
    uint32_t c = 0;
    int64_t rc = decode(p, end, c);
    if (rc < 0) return rc;
    if (dst) {
      D* before = out;
      if (!encode(out, limit, true, c)) return QELCONV_TOO_SMALL;
      produced += size_t(out - before);
    } else {
      D scratch[4];
      D* s = scratch;
      encode(s, static_cast<D*>(nullptr), false, c);
      produced += size_t(s - scratch);
    }
  }
  return int64_t(produced) - 1;
}

// ---- Locale conversions.

int64_t MapIconvErrno(int err) {
  switch (err) {
    case EILSEQ:
      return QELCONV_ILLEGAL;
    case EINVAL:
      return QELCONV_INCOMPLETE;
    case E2BIG:
      return QELCONV_TOO_SMALL;
    default:
      return QELCONV_FAILURE;
  }
}

// 0 when s holds well-formed UTF-8, else the code of its first fault.
int64_t CheckUtf8(const char* s, size_t n) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s);
  const uint8_t* end = p + n;
  while (p < end) {
    uint32_t c;
    int64_t rc = DecodeUtf8(p, end, c);
    if (rc < 0) return rc;
  }
  return 0;
}

int64_t LocaleConvert(char* dst, size_t dstSize, const char* src, bool toUtf8) {
  if (dst && dstSize == 0) return QELCONV_TOO_SMALL;
  const char* codeset = nl_langinfo(CODESET);
  if (!codeset || !*codeset) return QELCONV_FAILURE;
  size_t n = strlen(src);
  if (strcmp(codeset, "UTF-8") == 0) {
    // Nothing to convert, but what is handed on as UTF-8 must be UTF-8.
    int64_t rc = CheckUtf8(src, n);
    if (rc < 0) return rc;
    if (dst) {
      if (n > dstSize - 1) return QELCONV_TOO_SMALL;
      memcpy(dst, src, n);
      dst[n] = 0;
    }
    return int64_t(n);
  }
  iconv_t cd = toUtf8 ? iconv_open("UTF-8", codeset) : iconv_open(codeset, "UTF-8");
  if (cd == iconv_t(-1)) return QELCONV_FAILURE;
  char* in = const_cast<char*>(src);
  size_t inLeft = n;
  // Measuring and converting take the same steps through a scratch block:
  // iconv may consume input that makes no output (glibc drops tag
  // characters) yet ask for room it does not use, so converting straight
  // into exactly the measured room could fail where measuring succeeded.
  char scratch[1024];
  int64_t total = 0;
  int64_t result = 0;
  for (bool flushing = false;;) {
    char* out = scratch;
    size_t outLeft = sizeof scratch;
    size_t r = flushing ? iconv(cd, nullptr, nullptr, &out, &outLeft) : iconv(cd, &in, &inLeft, &out, &outLeft);
    int err = errno;
    const size_t made = size_t(out - scratch);
    if (dst) {
      if (uint64_t(total) + made > dstSize - 1) {
        result = QELCONV_TOO_SMALL;
        break;
      }
      memcpy(dst + total, scratch, made);
    }
    total += int64_t(made);
    if (r != size_t(-1)) {
      if (flushing) break;
      flushing = true;
      continue;
    }
    if (err != E2BIG) {
      result = MapIconvErrno(err);
      break;
    }
  }
  if (result == 0) {
    result = total;
    if (dst) dst[total] = 0;
  }
  iconv_close(cd);
  return result;
}

}  // namespace

int64_t QELStrToUTF8Str(char* dst, size_t dstSize, const char* strSrc) {
  QEL_ASSERT_MSG(strSrc, "strSrc");
  return LocaleConvert(dst, dstSize, strSrc, true);
}

int64_t QELUTF8StrToStr(char* dst, size_t dstSize, const char* utf8Src) {
  QEL_ASSERT_MSG(utf8Src, "utf8Src");
  return LocaleConvert(dst, dstSize, utf8Src, false);
}

namespace {
auto DecodeUtf8Fn = [](const uint8_t*& p, const uint8_t* end, uint32_t& c) { return DecodeUtf8(p, end, c); };
}

int64_t QELUTF8ToUTF16Str(uint16_t* dst, size_t dstUnits, const char* src, uint32_t) {
  return Convert(dst, dstUnits, reinterpret_cast<const uint8_t*>(src), DecodeUtf8Fn, EncodeUtf16);
}

int64_t QELUTF8ToUTF32Str(uint32_t* dst, size_t dstUnits, const char* src, uint32_t) {
  return Convert(dst, dstUnits, reinterpret_cast<const uint8_t*>(src), DecodeUtf8Fn, EncodeUtf32);
}

int64_t QELUTF16ToUTF8Str(char* dst, size_t dstUnits, const uint16_t* src, uint32_t flags) {
  auto decode = [flags](const uint16_t*& p, const uint16_t* end, uint32_t& c) { return DecodeUtf16(p, end, c, flags); };
  return Convert(dst, dstUnits, src, decode, EncodeUtf8);
}

int64_t QELUTF16ToUTF32Str(uint32_t* dst, size_t dstUnits, const uint16_t* src, uint32_t flags) {
  auto decode = [flags](const uint16_t*& p, const uint16_t* end, uint32_t& c) { return DecodeUtf16(p, end, c, flags); };
  return Convert(dst, dstUnits, src, decode, EncodeUtf32);
}

int64_t QELUTF32ToUTF16Str(uint16_t* dst, size_t dstUnits, const uint32_t* src, uint32_t flags) {
  auto decode = [flags](const uint32_t*& p, const uint32_t* end, uint32_t& c) { return DecodeUtf32(p, end, c, flags); };
  return Convert(dst, dstUnits, src, decode, EncodeUtf16);
}

int64_t QELUTF32ToUTF8Str(char* dst, size_t dstUnits, const uint32_t* src, uint32_t flags) {
  auto decode = [flags](const uint32_t*& p, const uint32_t* end, uint32_t& c) { return DecodeUtf32(p, end, c, flags); };
  return Convert(dst, dstUnits, src, decode, EncodeUtf8);
}

size_t QELUTF8StrLen(const char* s) { return strlen(s); }
size_t QELUTF16StrLen(const uint16_t* s) { return Length(s); }
size_t QELUTF32StrLen(const uint32_t* s) { return Length(s); }
