// What the input decoders (keyboard, pointer) share: their observers, and
// the end of one peer's input. A read that fails in any way the peer or its
// stream can cause ends that input (and only it): the reason is kept, logged
// once, and the ended event tells the owner, who tears the peer down.
#pragma once

#include <cstdint>

#include "framework/buffer/buffer.h"
#include "framework/stream/stream.h"
#include "framework/util/listeners.h"
#include "framework/waitable/waitable.h"

namespace common {
namespace input {

// Observers in attach order; one attached twice is called twice, and one
// detach removes every entry of it. One may detach (itself or another)
// while it is being called without another being skipped.
template <class Notify>
class Observers {
 public:
  void Attach(Notify& n) { m_list.Add(&n); }
  void Detach(Notify& n) { m_list.Remove(&n); }
  template <typename F>
  void ForEach(F f) {
    m_list.Deliver([&](Notify& n) {
      f(n);
      return true;
    });
  }

 private:
  util::Listeners<Notify> m_list;
};

enum class End { NONE, END_OF_STREAM, END_MARKER, MALFORMED, TOO_LARGE, STREAM_ERROR };

const char* EndName(End why);

class PeerInput {
 public:
  enum class Read { DONE, NOTHING, NEEDS_ROOM, ENDED };

  // category and what ("keyboard input") name the decoder in the log.
  PeerInput(const char* category, const char* what) : m_category(category), m_what(what) {}

  // One read into view. NOTHING: nothing there yet. NEEDS_ROOM: the next
  // message wants *size bytes of room (message streams). ENDED: the stream
  // ended or failed, and the input with it. An empty message is DONE with
  // nothing appended; the caller decides what it means.
  Read ReadInto(stream::IInputStream& in, buffer::VarBuffer& view, uint64_t* size);

  // The first end counts: logs it (problems as warnings) and sets the event.
  void Stop(End why);
  bool IsEnded() const { return m_end != End::NONE; }
  End Get() const { return m_end; }
  waitable::IWaitable& Event() { return m_ended; }

 private:
  PeerInput(const PeerInput&) = delete;
  PeerInput& operator=(const PeerInput&) = delete;
  const char* m_category;
  const char* m_what;
  End m_end = End::NONE;
  waitable::FastEvent m_ended;
};

// What every input decoder holds besides its parser: the stream it reads,
// its observers, and the end of its peer's input. Source is the event-source
// interface the decoder implements.
template <class Source>
class Decoder : public Source {
 public:
  typedef input::End End;
  typedef typename Source::INotify Notify;

  void AttachNotify(Notify& notify) override { m_listeners.Attach(notify); }
  void DetachNotify(Notify& notify) override { m_listeners.Detach(notify); }
  bool EventsEnabled() const { return m_enabled; }

  // Set once this peer's input ended; nothing more is read then.
  waitable::IWaitable& Ended() { return m_input.Event(); }
  bool IsEnded() const { return m_input.IsEnded(); }
  End GetEnd() const { return m_input.Get(); }

 protected:
  // The stream outlives the decoder; category and what name it in the log.
  Decoder(stream::WaitableIOStream& stream, const char* category, const char* what)
      : m_stream(stream), m_input(category, what) {}
  ~Decoder() = default;

  stream::WaitableIOStream& m_stream;
  Observers<Notify> m_listeners;
  PeerInput m_input;
  bool m_enabled = false;
};

}  // namespace input
}  // namespace common
