// The check every USB-redirection parser gets: arbitrary bytes either fail
// to parse (short or refused, never a crash or a reservation sized by a
// claim), or parse to a value that serialises and parses back equal, through
// the in-place and the stream forms alike, and that the packet log renders.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "framework/encoding/encoding.h"
#include "usb/protocol/exception.h"
#include "usb/protocol/parse.h"

namespace fuzzing {

template <class M>
void MustEqual(const M& a, const M& b) {
  if (!(a == b)) abort();
}

// prepare(m) sets what a parser needs from outside (a response's request).
template <class M, class Prepare, class Render>
void RoundTrip(const uint8_t* data, size_t size, Prepare prepare, Render render) {
  M first;
  prepare(first);
  encoding::Reader reader(data, size);
  usb::protocol::ParseStatus status = first.ParseInPlace(reader);
  if (status.GetCode() == usb::protocol::ParseStatus::INVALID && !status.GetReason()) abort();
  if (!status.IsOk()) return;

  // The stream form reads the same value and consumes the same bytes.
  M viaStream;
  prepare(viaStream);
  encoding::LEDecodingBufferStream in(buffer::Buffer(data, size));
  usb::protocol::ParseMessageFrom(in, viaStream);
  if (in.GetIndex() != reader.Offset()) abort();
  MustEqual(first, viaStream);

  render(first);

  std::vector<uint8_t> wire;
  try {
    wire.resize(size_t(first.EncodedSize()));
    encoding::Writer w(wire.data(), wire.size());
    first.Serialize(w);
    if (w.Size() != wire.size()) abort();
  } catch (const usb::protocol::InvalidPacketException&) {
    // Held lists can outgrow a 16-bit size field once padding pipes count.
    return;
  }
  M second;
  prepare(second);
  encoding::Reader again(wire.data(), wire.size());
  if (!second.ParseInPlace(again).IsOk() || again.Remaining() != 0) abort();
  MustEqual(first, second);
}

template <class M>
void RoundTrip(const uint8_t* data, size_t size) {
  RoundTrip<M>(
      data, size, [](M&) {}, [](const M&) {});
}

}  // namespace fuzzing
