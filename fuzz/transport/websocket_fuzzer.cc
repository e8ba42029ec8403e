// The WebSocket layer's input path over arbitrary peer bytes: the HTTP
// upgrade, frames and control frames as websocketpp parses them through the
// transport policy, with the application reading everything and writing it
// back. The lower layer is the memory transport, over a stream that hands
// the input out in pieces and takes output only in part.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "framework/dispatch/dispatch.h"
#include "framework/dispatch/registration.h"
#include "tests/transport/memtransport.h"
#include "transport/listener.h"
#include "transport/websocket/service.h"

namespace {

class MemStream : public kit::PlainStreamProperties {
 public:
  MemStream(const uint8_t* data, size_t size, const uint8_t* pieces, size_t pieceCount)
      : m_input(this), m_output(this), m_data(data), m_size(size), m_pieces(pieces), m_pieceCount(pieceCount) {
    Attach(static_cast<stream::IWaitableInputStream&>(m_input));
    Attach(static_cast<stream::IWaitableOutputStream&>(m_output));
    m_input.ready.Set();
    m_output.ready.Set();
  }
  bool Drained() const { return m_at == m_size && m_endSeen; }
  size_t Position() const { return m_at + (m_endSeen ? 1 : 0); }

 private:
  size_t Piece() { return m_pieceCount ? m_pieces[m_next++ % m_pieceCount] : 255; }

  struct In : stream::IWaitableInputStream {
    explicit In(MemStream* s) : s(s) {}
    void Read(buffer::VarBuffer& b) override {
      if (s->m_at == s->m_size) {
        s->m_endSeen = true;
        throw stream::EOSException();
      }
      size_t n = s->Piece();
      if (n == 0) throw stream::WouldBlockException();
      n = std::min<size_t>({n, size_t(b.Room()), s->m_size - s->m_at});
      if (n == 0) throw stream::EOSException();
      memcpy(b.End(), s->m_data + s->m_at, n);
      b.AddFilled(n);
      s->m_at += n;
    }
    waitable::WaitObject AsWaitObject() override { return ready.AsWaitObject(); }
    MemStream* s;
    waitable::FastEvent ready;
  } m_input;

  struct Out : stream::IWaitableOutputStream {
    explicit Out(MemStream* s) : s(s) {}
    uint64_t Write(const buffer::Buffer& b) override {
      size_t n = s->Piece();
      if (n == 0) throw stream::WouldBlockException();
      return std::min<uint64_t>(b.Size(), n * 64);
    }
    waitable::WaitObject AsWaitObject() override { return ready.AsWaitObject(); }
    MemStream* s;
    waitable::FastEvent ready;
  } m_output;

  const uint8_t* m_data;
  size_t m_size;
  const uint8_t* m_pieces;
  size_t m_pieceCount;
  size_t m_next = 0;
  size_t m_at = 0;
  bool m_endSeen = false;
};

const char kUpgrade[] =
    "GET /fuzz HTTP/1.1\r\nHost: 127.0.0.1:1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Protocol: binary\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: bit 7 prepends a valid upgrade request; the low bits count
  // the piece sizes that follow.
  bool upgrade = data[0] & 0x80;
  size_t pieceCount = data[0] & 0x0f;
  if (size < 1 + pieceCount) return 0;
  std::string input;
  if (upgrade) input = kUpgrade;
  input.append(reinterpret_cast<const char*>(data + 1 + pieceCount), size - 1 - pieceCount);

  MemStream lower(reinterpret_cast<const uint8_t*>(input.data()), input.size(), data + 1, pieceCount);
  kit::MemTransport mem(&lower);
  transport::IAddress memAddress;
  transport::websocket::ServerTransport ws(mem);
  transport::websocket::Address wsAddress(&memAddress);

  dispatch::QExecutorDispatcher d;
  d.SetInit([&] {
    transport::Listener listener(ws, wsAddress, 10);
    transport::Acceptor acceptor(listener);
    std::unique_ptr<transport::Connection> connection;
    dispatch::Registration accepted, read;
    accepted.Add(acceptor, [&] {
      accepted.Remove();
      connection.reset(new transport::Connection(std::move(acceptor)));
      transport::Stream* s = &connection->AsStream();
      read.Add(s->WaitableInput(), [&, s] {
        uint8_t b[4096];
        buffer::VarBuffer v(b, 0, sizeof b);
        try {
          s->Read(v);
          s->Write(buffer::Buffer(b, v.Filled()));
        } catch (const stream::WouldBlockException&) {
        } catch (const stream::EOSException&) {
          read.Remove();
        }
      });
    });
    // Ends once the input is used up, or nothing has moved for a while
    // (websocketpp stopped reading).
    // A due timer in every pass keeps the pass from waiting for
    // websocketpp's own timers.
    waitable::Timer tick;
    dispatch::Registration ticking;
    size_t seen = 0;
    for (int idle = 0; !lower.Drained() && idle <= 20;) {
      tick.SetDelay(0);
      ticking.AddOnce(tick, [] {});
      d.DispatchOnce();
      ticking.Remove();
      idle = lower.Position() == seen ? idle + 1 : 0;
      seen = lower.Position();
    }
    read.Remove();
    accepted.Remove();
    connection.reset();
    d.Exit();
  });
  d.Dispatch();
  return 0;
}
