// Recording a session's display output to a file: exactly the messages a
// viewer would receive, each write stamped with its time, so that a player
// can replay the session with its timing. The chain is the display-protocol
// encoder (every wire id released as soon as written), a multiplexer, time
// stamps, packet framing and the file; records follow each other from the
// start of the file: u32 length 8 + M, u64 nanoseconds since the epoch, M
// bytes of multiplexer packets.
//
// A recording never holds the session up: the file is always writable, and a
// failed write (a full disk) stops the recording with an Error line, answers
// every later primitive at once, and tells the owner from the loop so that it
// can take the sink out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/mux/mux.h"
#include "common/stream/packetized/packetized.h"
#include "common/stream/timed/timed.h"
#include "framework/dispatch/registration.h"
#include "framework/file/file.h"
#include "framework/stream/stream.h"
#include "framework/waitable/waitable.h"
#include "zel/protocol/encode/display.h"
#include "zel/zel/display.h"

namespace zel {
namespace file {
namespace output {

// The recording chain's packet capacity.
constexpr size_t CAPACITY = 0x600000;
constexpr uint32_t MODE = 0600;

// Writes to the file at once; always writable.
class Stream final : public stream::IWaitableOutputStream {
 public:
  // failed runs once, inside the failing write.
  Stream(::file::File& file, const std::string& path, std::function<void()> failed)
      : m_file(file), m_path(path), m_failed(std::move(failed)) {}
  // One write; returns the count the file took. A write error ends the
  // stream (EOSException, now and for every later write).
  uint64_t Write(const buffer::Buffer& b) override;
  waitable::WaitObject AsWaitObject() override { return waitable::READY.AsWaitObject(); }
  bool Failed() const { return m_hasFailed; }

 private:
  ::file::File& m_file;
  const std::string& m_path;
  std::function<void()> m_failed;
  bool m_hasFailed = false;
};

class Display final : public IDisplay, public protocol::encode::IStreamInfo {
 public:
  // Opens path for writing (created with mode 0600, truncated when it is
  // there; never through a symbolic link, never a file of another user) and
  // builds the chain. An opening failure throws the file exception and makes
  // no sink.
  explicit Display(const std::string& path);
  ~Display();

  // Runs from the loop, never inside a call into the sink, once writing
  // failed; the owner takes the sink out of its fan-out and destroys it there.
  void OnFailed(std::function<void()> handler) { m_onFailed = std::move(handler); }
  bool Failed() const { return m_fileStream.Failed(); }
  const std::string& GetPath() const { return m_path; }

  ISurface* Create(const common::graphics::Extent&) override { return nullptr; }
  void Destroy(ISurface*) override {}
  IDisplaySurface& AsDisplaySurface() override { return m_encoder.AsDisplaySurface(); }
  IAction& AsAction() override { return m_encoder.AsAction(); }
  // A file is no farther away than memory.
  uint64_t Latency() override { return 0; }

 private:
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  // Nothing is ever read back: never ready, never any bytes.
  class NullInputStream final : public stream::IWaitableInputStream {
   public:
    void Read(buffer::VarBuffer&) override { throw stream::WouldBlockException(); }
    waitable::WaitObject AsWaitObject() override { return m_never.AsWaitObject(); }

   private:
    waitable::FastEvent m_never;
  };

  void Fail();

  std::string m_path;
  ::file::File m_file;
  Stream m_fileStream;
  stream::packetized::OutputStream m_packets;
  stream::timed::OutputStream m_timed;
  NullInputStream m_input;
  stream::WaitableIOStream m_stream;
  common::mux::Mux m_mux;
  protocol::encode::Display m_encoder;
  std::function<void()> m_onFailed;
  dispatch::Registration m_tellFailure;
};

}  // namespace output
}  // namespace file
}  // namespace zel
