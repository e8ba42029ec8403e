/*
 * Encodes and decodes the two messages of a transfer. Writing works out the full size first, which
 * also enforces the limits, asks for room and then stores the fields around the nested URB or
 * result. Parsing in place walks the same fields and leaves data bytes as views of the reader's
 * memory, while the stream versions turn those views into copies before returning. A response's
 * bytes do not tell its layout, so its direction and URB function must be set before it is parsed.
 */
#include "usb/protocol/transfer.h"

#include <utility>

#include "usb/protocol/exception.h"

namespace usb::protocol {

namespace {

const char kUrbTooLarge[] = "Cannot serialize Urb because the size of the Urb exceeds the maximum valid size";
const char kResponseTooLarge[] =
    "Cannot create TransferResponse because the size of the TransferResponse exceeds the maximum valid size";

}  // namespace

// ---- TransferRequest ----

uint64_t TransferRequest::EncodedSize() const {
  // The 8 bytes are the word holding URB size and direction bit, and the buffer length word. An IN
  // request with a 16-byte URB takes 24 bytes whatever length it asks for.
  uint64_t size = 8 + urb.EncodedSize();
  if (IsIn()) return size;
  // The header's data length is 32 bits as well: the whole body must fit it.
  if (data.Size() > UINT32_MAX || size + data.Size() > UINT32_MAX) throw InvalidPacketException(kUrbTooLarge);
  return size + data.Size();
}

void TransferRequest::Serialize(encoding::Writer& w) {
  uint64_t size = EncodedSize();
  RequireRoom(w, size);
  // Taking the other parts off the total gives the URB size without computing it twice. A URB is
  // at most 0xFFFF bytes, so its size cannot touch the direction bit.
  uint64_t urbSize = size - 8 - (IsIn() ? 0 : data.Size());
  w.LE32(uint32_t(urbSize) | (IsIn() ? DIRECTION_MASK : 0));
  urb.Serialize(w);
  w.LE32(uint32_t(BufferLength()));
  if (!IsIn()) w.Bytes(data.Data(), data.Size());
}

ParseStatus TransferRequest::ParseInPlace(encoding::Reader& r) {
  // Both are cleared first so that a reused request keeps nothing from the other direction.
  data.Reset();
  length = 0;
  if (!r.Has(4)) return ParseStatus::Incomplete();
  // The size bits repeat what the URB's own header says.
  direction = (r.LE32() & DIRECTION_MASK) ? IN : OUT;
  USB_PARSE_STEP(urb.ParseInPlace(r));
  if (!r.Has(4)) return ParseStatus::Incomplete();
  uint32_t bufferLength = r.LE32();
  if (IsIn()) {
    length = bufferLength;
    return ParseStatus::Ok();
  }
  return ViewBytes(r, bufferLength, data);
}

void TransferRequest::Parse(stream::IInputStream& in) {
  ParseMessageFrom(in, *this);
  data.Own();
  urb.OwnPayloads();
}

bool TransferRequest::operator==(const TransferRequest& o) const {
  // Only the field that the direction uses is compared, so a leftover length on an OUT request
  // does not matter.
  if (IsIn() != o.IsIn() || urb != o.urb) return false;
  return IsIn() ? length == o.length : data == o.data;
}

// ---- TransferResponse ----

TransferResponse::TransferResponse(stream::IInputStream& in, uint8_t direction, uint16_t function)
    : direction(direction), result(function) {
  Parse(in);
}

TransferResponse::TransferResponse(uint8_t direction, uint32_t requestId, const UrbResult& result, uint32_t hResult,
                                   uint32_t outputBufferSize, Payload output)
    : direction(direction), requestId(requestId), result(result), hResult(hResult), outputBufferSize(outputBufferSize) {
  // outputBufferSize stays as given even when the output is dropped; a mismatch with kept output
  // shows up only in Serialize.
  if (CarriesOutput()) this->output = std::move(output);
}

TransferResponse::TransferResponse(uint32_t requestId, const UrbResult& result, uint32_t hResult, Payload output)
    : TransferResponse(TransferRequest::IN, requestId, result, hResult, std::move(output)) {}

TransferResponse::TransferResponse(uint8_t direction, uint32_t requestId, const UrbResult& result, uint32_t hResult,
                                   Payload output)
    : direction(direction), requestId(requestId), result(result), hResult(hResult) {
  TakeOutput(std::move(output));
}

void TransferResponse::TakeOutput(Payload o) {
  if (o.Size() > UINT32_MAX) throw InvalidPacketException(kResponseTooLarge);
  // Set before CarriesOutput(), which reads it. A failed response keeps the size but drops the
  // bytes.
  outputBufferSize = uint32_t(o.Size());
  // Bytes the parser would not read back are not held.
  if (CarriesOutput()) output = std::move(o);
}

uint64_t TransferResponse::EncodedSize() const {
  uint64_t size = 4 + 4 + result.EncodedSize() + 4 + 4 + (CarriesOutput() ? uint64_t(outputBufferSize) : 0);
  if (size > UINT32_MAX) throw InvalidPacketException(kResponseTooLarge);
  return size;
}

void TransferResponse::Serialize(encoding::Writer& w) {
  if (CarriesOutput() && output.Size() != outputBufferSize)
    throw InvalidPacketException("TransferResponse output does not match its output buffer size");
  uint64_t size = EncodedSize();
  RequireRoom(w, size);
  w.LE32(requestId).LE32(uint32_t(result.EncodedSize()));
  result.Serialize(w);
  w.LE32(hResult).LE32(outputBufferSize);
  if (CarriesOutput()) w.Bytes(output.Data(), outputBufferSize);
}

ParseStatus TransferResponse::ParseInPlace(encoding::Reader& r, uint8_t requestDirection, uint16_t function) {
  direction = requestDirection;
  result.Reset(function);
  return ParseInPlace(r);
}

ParseStatus TransferResponse::ParseInPlace(encoding::Reader& r) {
  output.Reset();
  if (!r.Has(8)) return ParseStatus::Incomplete();
  requestId = r.LE32();
  // The result's length is not needed: its layout follows from the function.
  r.Skip(4);
  USB_PARSE_STEP(result.ParseInPlace(r));
  if (!r.Has(8)) return ParseStatus::Incomplete();
  hResult = r.LE32();
  outputBufferSize = r.LE32();
  // hResult and outputBufferSize must both be read by now, as CarriesOutput() decides on them.
  // With a nonzero hResult, a size of 64 is kept and no bytes are read.
  return CarriesOutput() ? ViewBytes(r, outputBufferSize, output) : ParseStatus::Ok();
}

void TransferResponse::Parse(stream::IInputStream& in) {
  ParseMessageFrom(in, *this);
  output.Own();
}

bool TransferResponse::operator==(const TransferResponse& o) const {
  return IsIn() == o.IsIn() && requestId == o.requestId && result == o.result && hResult == o.hResult &&
         outputBufferSize == o.outputBufferSize && output == o.output;
}

}  // namespace usb::protocol
