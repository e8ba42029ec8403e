// Text conversion of NUL-terminated strings: the process locale's character
// set to and from UTF-8 (through iconv), and among UTF-8, UTF-16 and UTF-32.
//
// Each function measures or fills: with a null destination it returns the
// length the result would have; with a destination of that length plus one
// it writes the result and its terminator. Lengths count destination code
// units (bytes, 16-bit or 32-bit units) and exclude the terminator; sizes
// passed in include room for it. Negative results are the QELCONV_* codes; a
// failed conversion leaves the destination undefined and unterminated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/qel.h"

enum : int64_t {
  QELCONV_FAILURE = -1,     // general failure (unknown codeset, iconv_open failed)
  QELCONV_ILLEGAL = -2,     // ill-formed sequence in the source
  QELCONV_INCOMPLETE = -3,  // a sequence runs past the end of the source
  QELCONV_TOO_SMALL = -4,   // the destination cannot hold the result
};

// Handling of unpaired surrogates and values above U+10FFFF in UTF-16 and
// UTF-32 sources: lenient replaces each with U+FFFD, strict reports
// QELCONV_ILLEGAL. Ill-formed UTF-8 is illegal either way.
enum : uint32_t {
  QELCONV_STRICT = 0,
  QELCONV_LENIENT = 1,
};

// Locale set <-> UTF-8 (nl_langinfo(CODESET) of the current locale).
int64_t QELStrToUTF8Str(char* dst, size_t dstSize, const char* strSrc);
int64_t QELUTF8StrToStr(char* dst, size_t dstSize, const char* utf8Src);

int64_t QELUTF8ToUTF16Str(uint16_t* dst, size_t dstUnits, const char* src, uint32_t flags = QELCONV_LENIENT);
int64_t QELUTF16ToUTF8Str(char* dst, size_t dstUnits, const uint16_t* src, uint32_t flags = QELCONV_LENIENT);
int64_t QELUTF16ToUTF32Str(uint32_t* dst, size_t dstUnits, const uint16_t* src, uint32_t flags = QELCONV_LENIENT);
int64_t QELUTF32ToUTF16Str(uint16_t* dst, size_t dstUnits, const uint32_t* src, uint32_t flags = QELCONV_LENIENT);
int64_t QELUTF8ToUTF32Str(uint32_t* dst, size_t dstUnits, const char* src, uint32_t flags = QELCONV_LENIENT);
int64_t QELUTF32ToUTF8Str(char* dst, size_t dstUnits, const uint32_t* src, uint32_t flags = QELCONV_LENIENT);

// Units before the terminator.
size_t QELUTF8StrLen(const char* s);
size_t QELUTF16StrLen(const uint16_t* s);
size_t QELUTF32StrLen(const uint32_t* s);
