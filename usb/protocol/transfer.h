// One USB transfer across the redirection protocol: the request carries a
// URB, the direction and either the number of bytes wanted (IN) or the bytes
// for the device (OUT); the response carries the URB result, the peer's
// result code and, for IN, the bytes read. Reading a response needs the
// request's direction and URB function, which the sender keeps. Data may be
// a view (of a USB/IP receive buffer when sending, of the parsed memory when
// parsed in place), so a transfer's bytes are copied once, into the message.
#pragma once

#include <cstdint>

#include "framework/encoding/inline.h"
#include "framework/stream/stream.h"
#include "usb/protocol/parse.h"
#include "usb/protocol/payload.h"
#include "usb/protocol/urb.h"

namespace usb::protocol {

class TransferRequest {
 public:
  static constexpr uint32_t URB_MASK = 0x7FFFFFFF;
  static constexpr uint32_t DIRECTION_MASK = 0x80000000;
  static constexpr uint8_t OUT = 0;
  static constexpr uint8_t IN = 1;

  TransferRequest() = default;
  // IN: length bytes wanted from the device.
  TransferRequest(Urb urb, uint32_t length) : direction(IN), urb(std::move(urb)), length(length) {}
  // OUT: the bytes for the device, owned or viewed until serialised.
  TransferRequest(Urb urb, Payload data) : direction(OUT), urb(std::move(urb)), data(std::move(data)) {}
  explicit TransferRequest(stream::IInputStream& in) { Parse(in); }

  bool IsIn() const { return direction == IN; }
  // IN: the length wanted; OUT: the number of data bytes.
  uint64_t BufferLength() const { return IsIn() ? length : data.Size(); }

  // 8 + the URB's size, plus the data for OUT; raises InvalidPacketException
  // for the size limits (and for a body the header's 32-bit length cannot give).
  uint64_t EncodedSize() const;
  // Stores the URB's computed sizes, then writes.
  void Serialize(encoding::Writer& w);
  void Serialize(stream::IOutputStream& out) { SerializeTo(out, *this); }
  // OUT data views the reader's memory.
  ParseStatus ParseInPlace(encoding::Reader& r);
  // Owns what it parsed.
  void Parse(stream::IInputStream& in);
  void DeleteBuffer() { data.Reset(); }
  bool operator==(const TransferRequest& o) const;
  bool operator!=(const TransferRequest& o) const { return !(*this == o); }

  uint8_t direction = IN;  // IN, or OUT for any other value
  Urb urb;
  uint32_t length = 0;  // IN only
  Payload data;         // OUT only
};

class TransferResponse {
 public:
  TransferResponse() = default;
  // A response to a request of that direction and URB function.
  TransferResponse(stream::IInputStream& in, uint8_t direction, uint16_t function);
  TransferResponse(uint8_t direction, uint32_t requestId, const UrbResult& result, uint32_t hResult,
                   uint32_t outputBufferSize, Payload output);
  // outputBufferSize is the output's size (IN for the first).
  TransferResponse(uint32_t requestId, const UrbResult& result, uint32_t hResult, Payload output);
  TransferResponse(uint8_t direction, uint32_t requestId, const UrbResult& result, uint32_t hResult, Payload output);

  bool IsIn() const { return direction == TransferRequest::IN; }
  // The output travels only with success on an IN transfer.
  bool CarriesOutput() const { return hResult == 0 && IsIn() && outputBufferSize != 0; }

  uint64_t EncodedSize() const;
  // Stores the result's computed size, then writes. A response that carries
  // output but holds no output of outputBufferSize bytes raises
  // InvalidPacketException: what is written always parses back equal.
  void Serialize(encoding::Writer& w);
  void Serialize(stream::IOutputStream& out) { SerializeTo(out, *this); }
  // By the direction and result function the value holds; output views the
  // reader's memory.
  ParseStatus ParseInPlace(encoding::Reader& r);
  ParseStatus ParseInPlace(encoding::Reader& r, uint8_t requestDirection, uint16_t function);
  void Parse(stream::IInputStream& in);
  bool operator==(const TransferResponse& o) const;
  bool operator!=(const TransferResponse& o) const { return !(*this == o); }

  uint8_t direction = TransferRequest::IN;
  uint32_t requestId = 0;
  UrbResult result;
  uint32_t hResult = 0;
  uint32_t outputBufferSize = 0;
  Payload output;  // only when CarriesOutput()

 private:
  void TakeOutput(Payload o);
};

}  // namespace usb::protocol
