// Encoding and decoding streams: the way every message is built and parsed.
// A transfer is all or nothing for the caller: a write the target does not
// take whole raises stream::IncompleteWriteException, a read that does not
// fill its destination stream::IncompleteReadException. The byte order lives
// in the leaf classes: LEEncodingStream / LEDecodingStream, and the big-endian
// BEEncodingStream / BEDecodingStream on the same IntegerEncodingStream /
// IntegerDecodingStream bases.
#pragma once

#include <cstdint>

#include "framework/buffer/buffer.h"
#include "framework/encoding/inline.h"
#include "framework/stream/bufferstream.h"
#include "framework/stream/stream.h"

namespace encoding {

// ---- Encoding ----

class IEncodingStream : public stream::IOutputStream {
 public:
  uint64_t Write(const buffer::Buffer& b) override = 0;
};

class EncodingStream : public IEncodingStream {
 public:
  explicit EncodingStream(stream::IOutputStream& target) : m_pTarget(&target) {}
  // One write on the target; fewer bytes taken than offered raises
  // stream::IncompleteWriteException (what was taken stays written). An
  // empty buffer writes nothing and returns 0.
  uint64_t Write(const buffer::Buffer& b) override;

 protected:
  stream::IOutputStream* m_pTarget;
};

class IIntegerEncodingStream {
 public:
  virtual uint64_t Write(int8_t v) = 0;
  virtual uint64_t Write(int16_t v) = 0;
  virtual uint64_t Write(int32_t v) = 0;
  virtual uint64_t Write(int64_t v) = 0;
  virtual uint64_t Write(uint8_t v) = 0;
  virtual uint64_t Write(uint16_t v) = 0;
  virtual uint64_t Write(uint32_t v) = 0;
  virtual uint64_t Write(uint64_t v) = 0;

 protected:
  ~IIntegerEncodingStream() = default;
};

class IntegerEncodingStream : public EncodingStream, public IIntegerEncodingStream {
 public:
  explicit IntegerEncodingStream(stream::IOutputStream& target) : EncodingStream(target) {}
  using EncodingStream::Write;
  using IIntegerEncodingStream::Write;
  uint64_t Write(int8_t v) override { return Write(static_cast<uint8_t>(v)); }
  uint64_t Write(uint8_t v) override { return EncodingStream::Write(buffer::Buffer(&v, 1)); }
};

class LEEncodingStream : public IntegerEncodingStream {
 public:
  explicit LEEncodingStream(stream::IOutputStream& target) : IntegerEncodingStream(target) {}
  using IntegerEncodingStream::Write;
  uint64_t Write(int16_t v) override { return Write(static_cast<uint16_t>(v)); }
  uint64_t Write(int32_t v) override { return Write(static_cast<uint32_t>(v)); }
  uint64_t Write(int64_t v) override { return Write(static_cast<uint64_t>(v)); }
  uint64_t Write(uint16_t v) override { return Put(v, 2); }
  uint64_t Write(uint32_t v) override { return Put(v, 4); }
  uint64_t Write(uint64_t v) override { return Put(v, 8); }

 private:
  uint64_t Put(uint64_t v, unsigned n) {
    uint8_t bytes[8];
    for (unsigned i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
    return EncodingStream::Write(buffer::Buffer(bytes, n));
  }
};

// Network byte order, for the one big-endian protocol (USB/IP).
class BEEncodingStream : public IntegerEncodingStream {
 public:
  explicit BEEncodingStream(stream::IOutputStream& target) : IntegerEncodingStream(target) {}
  using IntegerEncodingStream::Write;
  uint64_t Write(int16_t v) override { return Write(static_cast<uint16_t>(v)); }
  uint64_t Write(int32_t v) override { return Write(static_cast<uint32_t>(v)); }
  uint64_t Write(int64_t v) override { return Write(static_cast<uint64_t>(v)); }
  uint64_t Write(uint16_t v) override {
    uint8_t bytes[2];
    StoreBE16(bytes, v);
    return EncodingStream::Write(buffer::Buffer(bytes, 2));
  }
  uint64_t Write(uint32_t v) override {
    uint8_t bytes[4];
    StoreBE32(bytes, v);
    return EncodingStream::Write(buffer::Buffer(bytes, 4));
  }
  uint64_t Write(uint64_t v) override {
    uint8_t bytes[8];
    StoreBE64(bytes, v);
    return EncodingStream::Write(buffer::Buffer(bytes, 8));
  }
};

namespace detail {
// Holds the memory target so that it is built before the encoding stream
// that writes into it.
struct BufferOutputHolder {
  explicit BufferOutputHolder(const buffer::Buffer& b) : m_output(b) {}
  explicit BufferOutputHolder(const buffer::VarBuffer& b) : m_output(b) {}
  stream::BufferOutputStream m_output;
};
struct BufferInputHolder {
  explicit BufferInputHolder(const buffer::Buffer& b) : m_input(b) {}
  stream::BufferInputStream m_input;
};
}  // namespace detail

// An encoding stream over its own memory target.
template <class S>
class MBufferOutputStream : private detail::BufferOutputHolder, public S {
 public:
  explicit MBufferOutputStream(const buffer::Buffer& b) : detail::BufferOutputHolder(b), S(m_output) {}
  explicit MBufferOutputStream(const buffer::VarBuffer& b) : detail::BufferOutputHolder(b), S(m_output) {}
  MBufferOutputStream(void* data, uint64_t size) : MBufferOutputStream(buffer::Buffer(data, size)) {}

  // The embedded memory stream: its fill level is the message built so far.
  stream::BufferOutputStream& GetBufferStream() { return m_output; }
  uint64_t Filled() const { return m_output.Filled(); }
  uint64_t Room() const { return m_output.Room(); }
  // The bytes written (from the start of the memory).
  buffer::Buffer AsBuffer() const { return m_output.AsBuffer(); }

 private:
  MBufferOutputStream(const MBufferOutputStream&) = delete;
  MBufferOutputStream& operator=(const MBufferOutputStream&) = delete;
};

typedef MBufferOutputStream<LEEncodingStream> LEEncodingBufferStream;
typedef MBufferOutputStream<BEEncodingStream> BEEncodingBufferStream;

// ---- Decoding ----

class IDecodingStream : public stream::IInputStream {
 public:
  void Read(buffer::VarBuffer& b) override = 0;
  virtual void Read(const buffer::Buffer& b) = 0;
};

class DecodingStream : public IDecodingStream {
 public:
  explicit DecodingStream(stream::IInputStream& source) : m_pSource(&source) {}
  // One read of the source into b; b not full afterwards raises
  // stream::IncompleteReadException (what was read stays consumed and
  // appended). A b without free room reads nothing: an empty field.
  void Read(buffer::VarBuffer& b) override;
  // Exactly b's size into b's memory.
  void Read(const buffer::Buffer& b) override;

 protected:
  stream::IInputStream* m_pSource;
};

class IIntegerDecodingStream {
 public:
  virtual void Read(int8_t& v) = 0;
  virtual void Read(int16_t& v) = 0;
  virtual void Read(int32_t& v) = 0;
  virtual void Read(int64_t& v) = 0;
  virtual void Read(uint8_t& v) = 0;
  virtual void Read(uint16_t& v) = 0;
  virtual void Read(uint32_t& v) = 0;
  virtual void Read(uint64_t& v) = 0;

 protected:
  ~IIntegerDecodingStream() = default;
};

class IntegerDecodingStream : public DecodingStream, public IIntegerDecodingStream {
 public:
  explicit IntegerDecodingStream(stream::IInputStream& source) : DecodingStream(source) {}
  using DecodingStream::Read;
  using IIntegerDecodingStream::Read;
  void Read(int8_t& v) override {
    uint8_t u;
    Read(u);
    v = static_cast<int8_t>(u);
  }
  void Read(uint8_t& v) override { DecodingStream::Read(buffer::Buffer(&v, 1)); }
};

class LEDecodingStream : public IntegerDecodingStream {
 public:
  explicit LEDecodingStream(stream::IInputStream& source) : IntegerDecodingStream(source) {}
  using IntegerDecodingStream::Read;
  void Read(int16_t& v) override { v = static_cast<int16_t>(Get(2)); }
  void Read(int32_t& v) override { v = static_cast<int32_t>(Get(4)); }
  void Read(int64_t& v) override { v = static_cast<int64_t>(Get(8)); }
  void Read(uint16_t& v) override { v = static_cast<uint16_t>(Get(2)); }
  void Read(uint32_t& v) override { v = static_cast<uint32_t>(Get(4)); }
  void Read(uint64_t& v) override { v = Get(8); }

 private:
  uint64_t Get(unsigned n) {
    uint8_t bytes[8] = {};
    DecodingStream::Read(buffer::Buffer(bytes, n));
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= uint64_t(bytes[i]) << (8 * i);
    return v;
  }
};

class BEDecodingStream : public IntegerDecodingStream {
 public:
  explicit BEDecodingStream(stream::IInputStream& source) : IntegerDecodingStream(source) {}
  using IntegerDecodingStream::Read;
  void Read(int16_t& v) override { v = static_cast<int16_t>(LoadBE16(Get<2>().bytes)); }
  void Read(int32_t& v) override { v = static_cast<int32_t>(LoadBE32(Get<4>().bytes)); }
  void Read(int64_t& v) override { v = static_cast<int64_t>(LoadBE64(Get<8>().bytes)); }
  void Read(uint16_t& v) override { v = LoadBE16(Get<2>().bytes); }
  void Read(uint32_t& v) override { v = LoadBE32(Get<4>().bytes); }
  void Read(uint64_t& v) override { v = LoadBE64(Get<8>().bytes); }

 private:
  template <unsigned N>
  struct Bytes {
    uint8_t bytes[N];
  };
  // The whole field or stream::IncompleteReadException.
  template <unsigned N>
  Bytes<N> Get() {
    Bytes<N> b = {};
    DecodingStream::Read(buffer::Buffer(b.bytes, N));
    return b;
  }
};

// A decoding stream over its own memory source.
template <class S>
class MBufferInputStream : private detail::BufferInputHolder, public S {
 public:
  explicit MBufferInputStream(const buffer::Buffer& b) : detail::BufferInputHolder(b), S(m_input) {}
  MBufferInputStream(const void* data, uint64_t size) : MBufferInputStream(buffer::Buffer(data, size)) {}

  stream::BufferInputStream& GetBufferStream() { return m_input; }
  // Bytes consumed so far, and those left.
  uint64_t GetIndex() const { return m_input.GetIndex(); }
  uint64_t Remaining() const { return m_input.Remaining(); }
  buffer::Buffer Rest() const { return m_input.Rest(); }

 private:
  MBufferInputStream(const MBufferInputStream&) = delete;
  MBufferInputStream& operator=(const MBufferInputStream&) = delete;
};

typedef MBufferInputStream<LEDecodingStream> LEDecodingBufferStream;
typedef MBufferInputStream<BEDecodingStream> BEDecodingBufferStream;

}  // namespace encoding
