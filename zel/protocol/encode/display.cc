/*
 * Encodes primitives, sizes and cursors as messages on separate channels of one multiplexer and
 * turns the viewer's replies into notifications. Render writes pending sizes and cursors first,
 * then the primitive under a wire id taken from a fixed table; OnAcknowledgements gives the id
 * back and answers upstream with the viewer's value plus the cost stored at sending. While the
 * table is full, Render refuses primitives with NOACTION and AsWaitObject waits for a free id
 * instead of output space. A malformed message from the viewer, or a zel::Exception from a
 * listener above, ends the connection.
 */
#include "zel/protocol/encode/display.h"

#include <cstring>

#include "common/stream/packetized/packetized.h"
#include "framework/encoding/inline.h"
#include "framework/logging/processlogfile.h"
#include "framework/stream/stream.h"
#include "runtime/qel.h"

namespace zel {
namespace protocol {
namespace encode {

namespace {

typedef logging::ProcessLogFile Log;
using common::graphics::Extent;
using common::graphics::Rectangle;
using leb128::EncodeUnsignedLEB128;

const char* const RENDER = "zel.protocol.encode.Render";
const char* const PROTOCOL = "protocol.encode";

// Channel read buffers start this small (an acknowledgement message usually
// holds a few records, a size request at most 11 bytes) and go back to it
// after a larger message.
constexpr size_t ACK_BUFFER = 128;
constexpr size_t SIZE_BUFFER = 11;
// A read buffer that has grown up to this size is kept for the next message; a larger one is
// replaced by a small one.
constexpr size_t KEEP_BUFFER = 64 * 1024;

// The type byte, the rectangle and the largest fixed fields behind it.
constexpr size_t MAX_HEADER = leb128::MAX_BYTES + 1 + 4 * leb128::MAX_BYTES + 3 * leb128::MAX_BYTES;
// Past this a time to drain is "not soon".
constexpr uint64_t FULL_TABLE_WAIT_NS = 1000000;

// Overflow sticks at the maximum, so a huge backlog gives a huge result and never a small, wrapped
// one.
uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Tests before adding, because the sum itself could already have wrapped.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The type byte and the destination, which every primitive begins with.
void PutTypeAndDestination(encoding::Writer& w, uint8_t code, const ZEL& primitive) {
  const ZEL::Flag flag = primitive.GetFlag();
  // The two low flag bits move into the type byte: flag 3 sets both TYPE_FLAG0 and TYPE_FLAG1.
  w.U8(uint8_t(code | ((flag & 1) ? TYPE_FLAG0 : 0) | ((flag & 2) ? TYPE_FLAG1 : 0)));
  const Rectangle& d = primitive.GetDestination();
  // Coordinates go out as their unsigned bit pattern, so -1 is sent as 0xFFFFFFFF and takes five
  // bytes.
  EncodeUnsignedLEB128(uint32_t(d.x), w);
  EncodeUnsignedLEB128(uint32_t(d.y), w);
  EncodeUnsignedLEB128(d.width, w);
  EncodeUnsignedLEB128(d.height, w);
}

// Stores a key for LatestOutput: each cursor id's define replaces only its
// own, every set replaces the set before.
uint64_t DefineKey(CursorId id) { return uint64_t(uint32_t(id)) << 1; }
// Odd, while DefineKey yields even values (id 3 gives 6), so a set never replaces a define.
constexpr uint64_t SET_KEY = 1;
// The same value as DefineKey(0), which does not clash because sizes have an output of their own.
constexpr uint64_t SIZE_KEY = 0;

}  // namespace

// ---- Action ----

Action::Action() : m_table(new Entry[SIZE]), m_used(SIZE, false) {
  // Chains the entries into a free list, each one linking to the next index.
  for (uint32_t i = 0; i < SIZE; ++i) m_table[i] = Entry{i + 1, NOACTION};
}

// Takes the first entry off the free list. The link field has two meanings: the next free index
// while the entry is free, the upstream id while it is in use. If the head is 5 and entry 5 links
// to 9, this returns 5 and the head becomes 9. The caller must have checked that the table is not
// full.
uint32_t Action::Map(Id upstream) {
  QEL_ASSERT_MSG(m_head != NONE, "m_head != NONE");
  const uint32_t h = m_head;
  m_head = m_table[h].link;
  m_table[h] = Entry{upstream, 0};
  m_used[h] = true;
  ++m_inUse;
  return h;
}

// Puts the entry back at the front of the list, so the index freed last is handed out next. The
// upstream id is read first because the link is overwritten.
IAction::Id Action::Unmap(uint32_t index) {
  QEL_ASSERT_MSG(IsInUse(index), "IsInUse(index)");
  const Id upstream = m_table[index].link;
  m_table[index] = Entry{m_head, NOACTION};
  m_used[index] = false;
  m_head = index;
  --m_inUse;
  return upstream;
}

// ---- Display ----

Display::Display(common::mux::Mux& mux, IStreamInfo& info, encode::Release release)
    : m_mux(mux),
      m_info(info),
      m_release(release),
      m_acks(mux, uint8_t(ChannelId::Acknowledgements)),
      m_primitives(mux, uint8_t(ChannelId::Primitives)),
      m_size(mux, uint8_t(ChannelId::Size)),
      m_cursor(mux, uint8_t(ChannelId::Cursor)),
      m_spare(mux, uint8_t(ChannelId::Spare)),
      m_sizeOutput(m_size.GetOutput()),
      m_cursorOutput(m_cursor.GetOutput()),
      m_sizes(*this),
      m_ackBuffer(ACK_BUFFER),
      m_sizeBuffer(SIZE_BUFFER) {
  // Starts set, as no id is in use; Render unsets it when the last one goes and Free sets it
  // again.
  m_idFree.Set();
  m_readAcks.Add(m_acks.GetInput(), [this] { OnAcknowledgements(); });
  m_readSize.Add(m_size.GetInput(), [this] { OnSizeRequest(); });
}

Display::~Display() {
  m_readSize.Remove();
  m_readAcks.Remove();
}

// A reported 0 is replaced by the default, because CostOf and TimeToReady divide by the result.
uint64_t Display::Bandwidth() {
  const uint64_t bw = m_mux.GetBandwidthOutput();
  return bw ? bw : DEFAULT_BANDWIDTH;
}

// Multiplies the size by a delay factor. For 10000 bytes at 1000000 bytes per second, with 20 ms
// latency and 50000 bytes queued, the factor is 0 + 20 + 50 = 70 and the cost 700000. The result
// stops at NOACTION - 1, since NOACTION itself means that a primitive was refused.
uint32_t Display::CostOf(uint64_t size) {
  const uint64_t bw = Bandwidth();
  // Whole seconds for the message itself, milliseconds of latency and of the
  // backlog ahead of it.
  uint64_t factor = size / bw;
  factor = SaturatingAdd(factor, m_info.Latency() / 1000000);
  factor = SaturatingAdd(factor, SaturatingMul(m_mux.GetBufferedOutput(), 1000) / bw);
  const uint64_t cost = SaturatingMul(size, factor);
  return cost >= NOACTION ? NOACTION - 1 : uint32_t(cost);
}

IAction::Id Display::Free(uint32_t index) {
  // Read before Unmap, after which the table can no longer be full; only the step from full to not
  // full sets the event.
  const bool wasFull = m_action.Full();
  const IAction::Id upstream = m_action.Unmap(index);
  if (wasFull) m_idFree.Set();
  return upstream;
}

// Sends one primitive or answers it on the spot. Refusals (no wire id, a short raw buffer, a
// blocked channel) are answered with NOACTION; an empty image or blt and a message too large to
// send are answered with 0. What is written is answered at once under Release::OnWrite and
// otherwise when the viewer's acknowledgement arrives.
void Display::Render(IAction::Id id, const ZEL& primitive) {
  const Rectangle& d = primitive.GetDestination();
  const ZEL::Type type = primitive.GetType();
  const uint64_t area = uint64_t(d.width) * d.height;
  if ((type == ZEL::Type::Image || type == ZEL::Type::Blt) && area == 0) {
    m_action.Notify(id, 0);
    return;
  }
  if (m_action.Full()) {
    Log::DebugVerbose(RENDER, "[%u] type %d +%d+%d %ux%u -> NO WIRE ID", id, int(type), d.x, d.y, d.width, d.height);
    m_action.Notify(id, NOACTION);
    return;
  }

  // The header, and where the payload comes from.
  uint8_t header[MAX_HEADER];
  encoding::Writer w(header, sizeof header);
  const uint8_t* payload = nullptr;
  uint64_t payloadSize = 0;
  const BltRef* blt = nullptr;
  // The wire id is written before Map takes it, so the early returns below have none to give back.
  // Nothing in between may map or free an id, or the header and the table would disagree.
  EncodeUnsignedLEB128(m_action.Peek(), w);
  switch (type) {
    case ZEL::Type::Copy: {
      const CopyRef& c = primitive.AsCopy();
      PutTypeAndDestination(w, TYPE_COPY, primitive);
      EncodeUnsignedLEB128(uint32_t(c.GetSourcePoint().x), w);
      EncodeUnsignedLEB128(uint32_t(c.GetSourcePoint().y), w);
      EncodeUnsignedLEB128(0, w);
      break;
    }
    case ZEL::Type::Image: {
      const Buffer& b = primitive.AsImage().GetBuffer();
      payload = b.Data();
      payloadSize = b.Length();
      if (b.GetBasis() == BASIS::ARGB32) {
        // Raw rows run to the end of the message: exactly width × height
        // pixels, never a short buffer's neighbours.
        if (b.Length() < SaturatingMul(area, 4)) {
          Log::Error(RENDER, "[%u] raw image %ux%u with only %lu bytes, not sent", id, d.width, d.height,
                     (unsigned long)b.Length());
          m_action.Notify(id, NOACTION);
          return;
        }
        // A 100x50 image sends 20000 bytes, even if its buffer is longer.
        payloadSize = area * 4;
      }
      PutTypeAndDestination(w, TYPE_IMAGE, primitive);
      w.U8(uint8_t(b.GetBasis()));
      break;
    }
    case ZEL::Type::Video: {
      const VideoRef& v = primitive.AsVideo();
      payload = v.GetBuffer().Data();
      payloadSize = v.GetBuffer().Length();
      PutTypeAndDestination(w, TYPE_VIDEO, primitive);
      EncodeUnsignedLEB128(v.GetFrameNumber(), w);
      EncodeUnsignedLEB128(v.GetKeyFrameReference(), w);
      break;
    }
    case ZEL::Type::Blt:
      // payload stays null here; the rows are copied straight from the image once space is
      // reserved.
      blt = &primitive.AsBlt();
      payloadSize = area * 4;
      // A blt goes out with the type and basis of a raw image, so the message looks the same as
      // one made from an ARGB32 image.
      PutTypeAndDestination(w, TYPE_IMAGE, primitive);
      w.U8(uint8_t(BASIS::ARGB32));
      break;
  }
  const uint64_t size = w.Size() + payloadSize;

  // The packet carries one id byte besides the message.
  if (size >= stream::packetized::MAX_OUTPUT_PAYLOAD_LENGTH) {
    Log::Error(RENDER, "[%u] type %d +%d+%d %ux%u: %lu bytes do not fit one message, dropped", id, int(type), d.x, d.y,
               d.width, d.height, (unsigned long)size);
    // Answered with 0 rather than NOACTION: the same primitive would not fit on another attempt
    // either.
    m_action.Notify(id, 0);
    return;
  }

  // Sizes and cursors announced before this primitive reach the viewer first.
  uint8_t* out = nullptr;
  // If sizes are still stuck, the cursors are not tried, and the primitive is refused so that it
  // cannot overtake them.
  bool blocked = !m_sizeOutput.Flush() || !m_cursorOutput.Flush();
  if (!blocked) {
    try {
      out = m_primitives.GetOutput().Reserve(size);
    } catch (stream::WouldBlockException&) {
      blocked = true;
    }
  }
  if (blocked) {
    Log::DebugVerbose(RENDER, "[%u] type %d +%d+%d %ux%u -> WOULD BLOCK", id, int(type), d.x, d.y, d.width, d.height);
    m_action.Notify(id, NOACTION);
    return;
  }

  const uint32_t h = m_action.Map(id);
  if (m_action.Full()) m_idFree.Unset();
  // With no memory reserved, nothing is copied or committed, but the steps after this run as for a
  // written message.
  if (out) {
    // In place in the multiplexer's packet: one write, no copy of our own.
    memcpy(out, header, size_t(w.Size()));
    out += w.Size();
    if (blt) {
      const BufferImage& image = blt->GetImage();
      const size_t row = size_t(d.width) * 4;
      // One copy is enough only when the rectangle spans the full stride, so that its rows are
      // adjacent. A 100x50 rectangle in an image with stride 1920 takes 50 copies of 400 bytes.
      if (d.x == 0 && image.GetStride() == d.width) {
        memcpy(out, blt->Row(0), size_t(payloadSize));
      } else {
        for (uint32_t r = 0; r < d.height; ++r, out += row) memcpy(out, blt->Row(r), row);
      }
    } else if (payloadSize) {
      memcpy(out, payload, size_t(payloadSize));
    }
    m_primitives.GetOutput().Commit();
  }
  Log::Debug(RENDER, "[%u] type %d +%d+%d %ux%u -> %zu bytes", id, int(type), d.x, d.y, d.width, d.height,
             size_t(size));
  if (m_release == encode::Release::OnWrite) {
    // Freed before the notification, as the listener may render again from it. The viewer's later
    // acknowledgement then finds the id unused and is skipped.
    Free(h);
    m_action.Notify(id, 0);
    return;
  }
  m_action.SetCost(h, CostOf(size));
}

// Nanoseconds until the multiplexer's backlog has drained: 131072 bytes at 1000000 bytes per
// second give 131072000.
int64_t Display::TimeToReady() {
  const uint64_t buffered = m_mux.GetBufferedOutput();
  uint64_t t = buffered ? SaturatingMul(buffered, 1000000000) / Bandwidth() : 0;
  // Without this floor, a full table with an empty backlog would read as ready although Render
  // refuses everything.
  if (m_action.Full() && t < FULL_TABLE_WAIT_NS) t = FULL_TABLE_WAIT_NS;
  return t > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(t);
}

waitable::WaitObject Display::AsWaitObject() {
  // The choice depends on the table at the time of the call, so fetch the object anew before each
  // wait; one kept from earlier may signal the wrong condition.
  return m_action.Full() ? m_idFree.AsWaitObject() : m_primitives.GetOutput().AsWaitObject();
}

void Display::Sizes::SurfaceResize(Extent size) {
  uint8_t m[1 + 2 * leb128::MAX_BYTES];
  encoding::Writer w(m, sizeof m);
  w.U8(SIZE_ANNOUNCE);
  EncodeUnsignedLEB128(size.width, w);
  EncodeUnsignedLEB128(size.height, w);
  // All announcements share one key, so a newer size replaces one that is still waiting to be
  // sent.
  m_owner.m_sizeOutput.Write(SIZE_KEY, buffer::Buffer(m, w.Size()));
}

void Display::CursorDefine(CursorId id, const cursor::Animation& shape) {
  // The capture makes every shape this way.
  const uint32_t nCursorFrames = 1, nFrameDuration = 0;
  QEL_ASSERT_MSG(shape.m_hotspot.x >= 0, "animation.m_hotspot.x >= 0");
  QEL_ASSERT_MSG(shape.m_hotspot.y >= 0, "animation.m_hotspot.y >= 0");
  QEL_ASSERT_MSG(shape.m_frames.size() == nCursorFrames, "animation.m_frames.size() == nCursorFrames");
  const cursor::Frame& frame = shape.m_frames[0];
  QEL_ASSERT_MSG(frame.m_duration == nFrameDuration, "animation.m_frames[0].m_duration == nFrameDuration");
  const Extent e = frame.m_bitmap.GetExtent();
  const uint64_t pixels = uint64_t(e.width) * e.height;
  // Length counts pixels here, not bytes, which is why the message buffer below multiplies by 4.
  QEL_ASSERT_MSG(frame.m_bitmap.AsBuffer().Length() == pixels,
                 "animation.m_frames[0].m_bitmap.AsBuffer().Length() == nFrameWidth * nFrameHeight");

  // Room for the type byte, seven numbers (id, two hotspot coordinates, frame count, duration,
  // width, height) and the pixels; a 32x32 shape adds 4096 bytes.
  buffer::HeapBuffer m(1 + 7 * leb128::MAX_BYTES + pixels * 4);
  encoding::Writer w(m.Data(), m.Size());
  w.U8(CURSOR_DEFINE);
  EncodeUnsignedLEB128(uint32_t(id), w);
  EncodeUnsignedLEB128(uint32_t(shape.m_hotspot.x), w);
  EncodeUnsignedLEB128(uint32_t(shape.m_hotspot.y), w);
  EncodeUnsignedLEB128(nCursorFrames, w);
  EncodeUnsignedLEB128(nFrameDuration, w);
  EncodeUnsignedLEB128(e.width, w);
  EncodeUnsignedLEB128(e.height, w);
  const Pixel* p = frame.m_bitmap.AsBuffer().Data();
  // Skip counts the pixel bytes into w.Size() and returns where they start; the loop then fills
  // them in little-endian order.
  uint8_t* q = w.Skip(pixels * 4);
  for (uint64_t i = 0; i < pixels; ++i, q += 4) encoding::StoreLE32(q, p[i]);
  m_cursorOutput.Write(DefineKey(id), buffer::Buffer(m.Data(), w.Size()));
}

void Display::CursorSet(CursorId id) {
  uint8_t m[1 + leb128::MAX_BYTES];
  encoding::Writer w(m, sizeof m);
  w.U8(CURSOR_SET);
  EncodeUnsignedLEB128(uint32_t(id), w);
  m_cursorOutput.Write(SET_KEY, buffer::Buffer(m, w.Size()));
}

// Reads one whole message, with size set to its length rather than the buffer's. If the buffer is
// too small, it grows to the size the exception reports and the read is repeated. On false there
// is nothing to process and size is left untouched.
bool Display::ReadMessage(common::mux::Stream& channel, std::vector<uint8_t>& buffer, uint64_t& size,
                          dispatch::Registration& reading) {
  for (;;) {
    buffer::VarBuffer b(buffer.data(), 0, buffer.size());
    try {
      channel.GetInput().Read(b);
      size = b.Filled();
      return true;
    } catch (stream::PacketizedReadException& e) {
      // Bounded by the largest packet the multiplexer accepts.
      buffer.resize(size_t(e.GetSize()));
    } catch (stream::WouldBlockException&) {
      return false;
    } catch (stream::EOSException&) {
      // The viewer's end marker: the connection is over and the marker stays
      // readable, so stop listening rather than spin on it.
      reading.Remove();
      return false;
    }
  }
}

void Display::EndConnection() {
  // Both readers stop first, so no further message is handled after the error, whichever channel
  // it came from.
  m_readAcks.Remove();
  m_readSize.Remove();
  m_primitives.GetOutput().EndConnection();
}

// Handles one message per call, made of records with a wire id and a value, each 32-bit
// little-endian. A bad record ends the connection, but the answers for the records before it have
// already gone up.
void Display::OnAcknowledgements() {
  uint64_t n = 0;
  if (!ReadMessage(m_acks, m_ackBuffer, n, m_readAcks)) return;
  encoding::Reader r(m_ackBuffer.data(), n);
  try {
    // A tail shorter than a record is ignored.
    while (r.Has(ACK_RECORD_SIZE)) {
      const uint32_t wireId = r.LE32();
      const uint32_t value = r.LE32();
      if (wireId >= WIRE_IDS) {
        Log::Error(PROTOCOL, "Protocol error: aid %d", int(wireId));
        throw Exception(Exception::BAD_ACK_ID);
      }
      // Not an error, unlike an id out of range: under Release::OnWrite the id was given back when
      // the message was written.
      if (!m_action.IsInUse(wireId)) continue;
      // Read before Free, which overwrites the stored cost with NOACTION.
      const uint32_t cost = m_action.Cost(wireId);
      // Freed before the answer goes up: a stage may render again from it.
      const IAction::Id upstream = Free(wireId);
      uint32_t v = NOACTION;
      if (value != NOACTION) {
        // Added in 64 bits so the sum cannot wrap: value 5 and cost 700000 give 700005, and
        // anything reaching NOACTION becomes NOACTION - 1. A NOACTION from the viewer goes up
        // unchanged.
        const uint64_t sum = uint64_t(value) + cost;
        v = sum >= NOACTION ? NOACTION - 1 : uint32_t(sum);
      }
      m_action.Notify(upstream, v);
    }
  } catch (zel::Exception&) {
    // Ours, or a stage above refusing the answer (it logged why): either way
    // this viewer's connection is beyond repair.
    EndConnection();
  }
  // Swapping with a new vector releases the memory, whereas resizing down would keep the capacity.
  if (m_ackBuffer.size() > KEEP_BUFFER) std::vector<uint8_t>(ACK_BUFFER).swap(m_ackBuffer);
}

void Display::OnSizeRequest() {
  uint64_t n = 0;
  if (!ReadMessage(m_size, m_sizeBuffer, n, m_readSize)) return;
  encoding::Reader r(m_sizeBuffer.data(), n);
  uint32_t width = 0, height = 0;
  bool good = false;
  // Reading the type also moves past it, so the decoding below starts at the width. An empty
  // message skips this test and fails at the first number instead.
  if (r.Has(1) && r.U8() != SIZE_REQUEST) {
    Log::Error(PROTOCOL, "Protocol error: size message 0x%02x", unsigned(m_sizeBuffer[0]));
  } else if (!leb128::DecodeUnsignedLEB128(r, width) || !leb128::DecodeUnsignedLEB128(r, height)) {
    Log::Error(PROTOCOL, "Protocol error: size message of %lu bytes", (unsigned long)n);
  } else {
    good = true;
  }
  if (m_sizeBuffer.size() > KEEP_BUFFER) std::vector<uint8_t>(SIZE_BUFFER).swap(m_sizeBuffer);
  if (!good) {
    EndConnection();
    return;
  }
  try {
    // A listener that throws zel::Exception over the requested size costs this viewer its
    // connection, as with acknowledgements.
    m_sizes.NotifyResize(Extent(width, height));
  } catch (zel::Exception&) {
    EndConnection();
  }
}

}  // namespace encode
}  // namespace protocol
}  // namespace zel
