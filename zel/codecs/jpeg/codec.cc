#include "zel/codecs/jpeg/codec.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/logging/processlogfile.h"
#include "framework/memory/memory.h"

namespace zel {
namespace codecs {
namespace jpeg {

namespace {

using common::graphics::Extent;
using common::graphics::Rectangle;

// libjpeg's error_exit must not return: it jumps back to the call that
// started the work, which then throws from C++ frames only.
struct ErrorManager {
  jpeg_error_mgr mgr;
  jmp_buf back;
  char message[JMSG_LENGTH_MAX];
};

void ErrorExit(j_common_ptr cinfo) {
  ErrorManager* e = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  longjmp(e->back, 1);
}

// Warnings (a damaged image being decoded) go to the log, not to stderr.
void OutputMessage(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  logging::ProcessLogFile::Debug("zel.codecs.jpeg.Codec", "%s", text);
}

void InitErrors(ErrorManager& e) {
  jpeg_std_error(&e.mgr);
  e.mgr.error_exit = ErrorExit;
  e.mgr.output_message = OutputMessage;
  e.message[0] = 0;
}

// The output: one growing block the codec keeps from frame to frame.
struct Destination {
  jpeg_destination_mgr mgr;
  unsigned char* data = nullptr;
  size_t capacity = 0;
  size_t size = 0;
};

constexpr size_t FIRST_CAPACITY = 64 * 1024;
// The tallest band libjpeg takes at once (two MCU rows of 4:2:0).
constexpr JDIMENSION ROWS_PER_CALL = 16;

void InitDestination(j_compress_ptr cinfo) {
  Destination* d = reinterpret_cast<Destination*>(cinfo->dest);
  d->mgr.next_output_byte = d->data;
  d->mgr.free_in_buffer = d->capacity;
}

boolean EmptyOutput(j_compress_ptr cinfo) {
  Destination* d = reinterpret_cast<Destination*>(cinfo->dest);
  // Called when the block is full (whatever free_in_buffer says).
  const size_t used = d->capacity;
  unsigned char* grown = static_cast<unsigned char*>(realloc(d->data, used * 2));
  if (!grown) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  d->data = grown;
  d->capacity = used * 2;
  d->mgr.next_output_byte = d->data + used;
  d->mgr.free_in_buffer = d->capacity - used;
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  Destination* d = reinterpret_cast<Destination*>(cinfo->dest);
  d->size = d->capacity - d->mgr.free_in_buffer;
}

}  // namespace

struct Codec::Compressor {
  jpeg_compress_struct cinfo;
  ErrorManager errors;
  Destination dest;
  bool created = false;

  Compressor() {
    // realloc grows it, so it comes from the C allocator.
    dest.data = static_cast<unsigned char*>(malloc(FIRST_CAPACITY));
    if (!dest.data) throw memory::OutOfMemoryException();
    dest.capacity = FIRST_CAPACITY;
    dest.mgr.init_destination = InitDestination;
    dest.mgr.empty_output_buffer = EmptyOutput;
    dest.mgr.term_destination = TermDestination;
  }
  ~Compressor() {
    if (created) jpeg_destroy_compress(&cinfo);
    free(dest.data);
  }

  // Returns false with errors.message set when libjpeg gave up. No C++
  // object with a destructor lives in this frame: the jump skips nothing.
  bool Run(uint32_t quality, const unsigned char* first, uint64_t stride, uint32_t width, uint32_t height) {
    InitErrors(errors);
    cinfo.err = &errors.mgr;
    if (setjmp(errors.back)) {
      // Back to the start state, ready for the next frame.
      if (created) jpeg_abort_compress(&cinfo);
      return false;
    }
    if (!created) {
      jpeg_create_compress(&cinfo);
      created = true;
    }
    cinfo.dest = &dest.mgr;
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, int(quality), TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // Rows straight from the image, a band of them per call.
    JSAMPROW rows[ROWS_PER_CALL];
    while (cinfo.next_scanline < cinfo.image_height) {
      const JDIMENSION n = std::min<JDIMENSION>(ROWS_PER_CALL, cinfo.image_height - cinfo.next_scanline);
      for (JDIMENSION i = 0; i < n; ++i)
        rows[i] = const_cast<JSAMPROW>(first + stride * (uint64_t(cinfo.next_scanline) + i));
      jpeg_write_scanlines(&cinfo, rows, n);
    }
    jpeg_finish_compress(&cinfo);
    return true;
  }
};

Codec::Codec(uint32_t quality) : m_quality(quality), m_compressor(new Compressor) {}

Codec::~Codec() = default;

Buffer Codec::Encode(const Buffer& pixels, Extent size) {
  return Encode(pixels, uint64_t(size.width) * 4, Rectangle(0, 0, size.width, size.height));
}

Buffer Codec::Encode(const Buffer& image, uint64_t stride, Rectangle rect) {
  if (rect.x < 0 || rect.y < 0 || rect.width == 0 || rect.height == 0)
    throw Exception("JPEG area " + std::to_string(rect.width) + "x" + std::to_string(rect.height) + " at " +
                    std::to_string(rect.x) + "," + std::to_string(rect.y) + " cannot be encoded");
  // The last row's last byte must lie inside the image, and rows must not
  // overlap.
  const uint64_t rowBytes = uint64_t(rect.width) * 4;
  const uint64_t end = stride * (uint64_t(rect.y) + rect.height - 1) + uint64_t(rect.x) * 4 + rowBytes;
  if (stride < uint64_t(rect.x) * 4 + rowBytes || image.Length() < end)
    throw Exception("JPEG area " + std::to_string(rect.width) + "x" + std::to_string(rect.height) + " at " +
                    std::to_string(rect.x) + "," + std::to_string(rect.y) + " lies outside an image of " +
                    std::to_string(image.Length()) + " bytes");
  const unsigned char* first = image.Data() + stride * uint64_t(rect.y) + uint64_t(rect.x) * 4;
  if (!m_compressor->Run(m_quality, first, stride, rect.width, rect.height))
    throw Exception(std::string("JPEG encoding failed: ") + m_compressor->errors.message);
  return Buffer(m_compressor->dest.data, m_compressor->dest.size, BASIS::JPEG);
}

void Codec::ReleaseEncodedBuffer(Buffer& encoded) {
  // The block is kept for the next frame.
  encoded = Buffer();
}

namespace {

// Decodes into a block of exactly size, made once the header matched it;
// false (no block) when the data is not a JPEG of that size or libjpeg gave
// up on it. Nothing with a destructor lives in this frame.
bool DecodeInto(const Buffer& data, Extent size, unsigned char** out, ErrorManager& errors) {
  jpeg_decompress_struct cinfo;
  InitErrors(errors);
  cinfo.err = &errors.mgr;
  *out = nullptr;
  if (setjmp(errors.back)) {
    jpeg_destroy_decompress(&cinfo);
    free(*out);
    *out = nullptr;
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data.Data(), (unsigned long)data.Length());
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  cinfo.out_color_space = JCS_EXT_BGRX;
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_width != size.width || cinfo.output_height != size.height || cinfo.output_components != 4 ||
      !(*out = static_cast<unsigned char*>(malloc(size_t(size.width) * size.height * 4)))) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = *out + uint64_t(cinfo.output_scanline) * size.width * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

Buffer Codec::Decode(const Buffer& data, Extent size) {
  const uint64_t bytes = uint64_t(size.width) * size.height * 4;
  if (bytes == 0 || data.Length() == 0) return Buffer();
  unsigned char* out = nullptr;
  ErrorManager errors;
  if (!DecodeInto(data, size, &out, errors)) return Buffer();
  return Buffer(out, bytes, BASIS::ARGB32);
}

void Codec::ReleaseDecodedBuffer(Buffer& decoded) {
  free(decoded.Data());
  decoded = Buffer();
}

}  // namespace jpeg
}  // namespace codecs
}  // namespace zel
