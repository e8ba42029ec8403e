// Stream interfaces: reads append into a VarBuffer's free room, writes may
// accept fewer bytes than offered. A stream that cannot proceed raises
// stream::WouldBlockException; end of stream raises stream::EOSException.
#pragma once

#include <cstdint>

#include "framework/buffer/buffer.h"
#include "framework/exception/exception.h"
#include "framework/waitable/waitable.h"

namespace stream {

class StreamException : public exception::Exception {};
class WouldBlockException : public StreamException {};
class IncompleteReadException : public StreamException {};
class IncompleteWriteException : public StreamException {};

class PacketizedReadException : public StreamException {
 public:
  explicit PacketizedReadException(uint64_t size) : m_size(size) {}
  uint64_t GetSize() const { return m_size; }

 private:
  uint64_t m_size;
};

// Private base: a handler for stream conditions (or for every exception)
// does not see an end of stream.
class EOSException : private StreamException {};

class IInputStream {
 public:
  virtual void Read(buffer::VarBuffer& b) = 0;
  virtual ~IInputStream() = default;
};

class IOutputStream {
 public:
  virtual uint64_t Write(const buffer::Buffer& b) = 0;
  virtual ~IOutputStream() = default;
};

class IWaitableInputStream : public IInputStream, public waitable::IWaitable {};
class IWaitableOutputStream : public IOutputStream, public waitable::IWaitable {};

class IInputOutputStream : public IInputStream, public IOutputStream {};

class IIOStream : public IInputOutputStream {
 public:
  virtual IInputStream& Input() const = 0;
  virtual IOutputStream& Output() const = 0;
};

// A pair of attached streams that it does not own.
class IOStream : public IIOStream {
 public:
  IOStream() = default;
  IOStream(IInputStream& in, IOutputStream& out) : m_pInput(&in), m_pOutput(&out) {}
  explicit IOStream(const IIOStream& other) : m_pInput(&other.Input()), m_pOutput(&other.Output()) {}
  IOStream(const IOStream& other) : IIOStream(), m_pInput(other.m_pInput), m_pOutput(other.m_pOutput) {}

  void Read(buffer::VarBuffer& b) override { m_pInput->Read(b); }
  IInputStream& Input() const override { return *m_pInput; }
  IOutputStream& Output() const override { return *m_pOutput; }
  uint64_t Write(const buffer::Buffer& b) override { return m_pOutput->Write(b); }

  void Attach(IInputStream& in) { m_pInput = &in; }
  void Attach(IOutputStream& out) { m_pOutput = &out; }

 protected:
  IInputStream* m_pInput = nullptr;
  IOutputStream* m_pOutput = nullptr;
};

// A pair of waitable streams, handed between components; owns neither.
class WaitableIOStream : public IOStream {
 public:
  WaitableIOStream() = default;
  WaitableIOStream(IWaitableInputStream& in, IWaitableOutputStream& out)
      : IOStream(in, out), m_pWaitableInput(&in), m_pWaitableOutput(&out) {}
  WaitableIOStream(const WaitableIOStream& other)
      : IOStream(other), m_pWaitableInput(other.m_pWaitableInput), m_pWaitableOutput(other.m_pWaitableOutput) {}
  WaitableIOStream& operator=(const WaitableIOStream& other) {
    m_pInput = other.m_pInput;
    m_pOutput = other.m_pOutput;
    m_pWaitableInput = other.m_pWaitableInput;
    m_pWaitableOutput = other.m_pWaitableOutput;
    return *this;
  }

  IWaitableInputStream& WaitableInput() const { return *m_pWaitableInput; }
  IWaitableOutputStream& WaitableOutput() const { return *m_pWaitableOutput; }

  void Attach(IWaitableInputStream& in) {
    m_pInput = &in;
    m_pWaitableInput = &in;
  }
  void Attach(IWaitableOutputStream& out) {
    m_pOutput = &out;
    m_pWaitableOutput = &out;
  }

 protected:
  IWaitableInputStream* m_pWaitableInput = nullptr;
  IWaitableOutputStream* m_pWaitableOutput = nullptr;
};

}  // namespace stream
