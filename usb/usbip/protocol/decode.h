// The reader of one virtual device's USB/IP socket. It keeps the bytes it
// has read and hands every whole command at their front to its handler, in
// order; a command still arriving waits for more bytes, with room made for
// all of it at once. A handler that cannot take more commands pauses the
// reader, which then holds what it has and reads nothing until resumed. A
// command that breaks the stream (an unknown command, a length past the cap,
// isochronous descriptors that do not parse) ends the reader for good, as the
// kernel closing its end does: nothing behind it could be read in step.
#pragma once

#include <cstdint>

#include "framework/buffer/bytequeue.h"
#include "framework/dispatch/registration.h"
#include "framework/stream/stream.h"
#include "usb/usbip/protocol/protocol.h"

namespace usb::usbip::protocol {

class IInterface {
 public:
  virtual void SubmitCmd(const Header& header, const Submit& submit) = 0;
  virtual void SubmitReturnCmd(const Header& header, const SubmitReturn& submitReturn) = 0;
  virtual void UnlinkCmd(const Header& header, const Unlink& unlink) = 0;
  virtual void UnlinkReturnCmd(const Header& header, const UnlinkReturn& unlinkReturn) = 0;
  // The reader has stopped for good: the kernel closed its end (why is null)
  // or the stream broke (why says how).
  virtual void StreamEnded(const char* why) = 0;
  virtual ~IInterface() = default;
};

namespace decode {

class Interface {
 public:
  // Reads the stream, which is not owned and must outlive this, at once.
  Interface(stream::WaitableIOStream& stream, IInterface& handler);
  ~Interface();

  // Registers the read unless already registered (or ended).
  void Start();
  void Stop();
  // Holds the commands back from the one after the current; Resume hands on
  // those already received and reads again.
  void Pause();
  void Resume();
  bool IsPaused() const { return m_paused; }
  bool IsEnded() const { return m_ended; }
  uint64_t Buffered() const { return m_received.Size(); }

  // The read action.
  void OnData();

 private:
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;
  void ProcessReceived();
  void End(const char* why);

  stream::WaitableIOStream& m_stream;
  IInterface& m_handler;
  dispatch::Registration m_read;
  buffer::ByteQueue m_received;
  // The whole size of the command at the front, once its header is there.
  uint64_t m_needed = COMMAND_SIZE;
  bool m_paused = false;
  bool m_ended = false;
  bool m_processing = false;
};

}  // namespace decode
}  // namespace usb::usbip::protocol
