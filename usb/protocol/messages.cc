/*
 * Turns the protocol's handshake, header, request, response and device messages into little-endian
 * bytes and back. Serialize checks the room for the whole message before it writes the first
 * field, and the ParseInPlace methods check what remains before they read, reporting Incomplete or
 * Invalid as a status instead of raising. Parse does the same from a stream, and the messages with
 * a payload then take ownership of it. Texts are held in the program's locale encoding and
 * converted to UTF-8 or UTF-16 only for the wire.
 */
#include "usb/protocol/messages.h"

#include <utility>

#include "runtime/conv.h"
#include "usb/protocol/exception.h"

namespace usb::protocol {

namespace {

// Two passes, as the conversion functions work: measure, then convert into
// room for the result and its terminator. False when either pass fails.
template <class D, class S, class F>
bool Convert(F convert, const S* source, std::vector<D>& out) {
  // The count excludes the terminator, and a negative one means that the source does not convert.
  int64_t n = convert(static_cast<D*>(nullptr), 0, source);
  if (n < 0) return false;
  // A result of 5 units gets 6 elements here, and the resize below cuts the terminator off again.
  out.assign(size_t(n) + 1, D(0));
  // A count that differs from the measured one is a failure too, since the buffer was sized for
  // the first.
  if (convert(out.data(), out.size(), source) != n) return false;
  out.resize(size_t(n));
  return true;
}

// On failure utf8 keeps its former value, so callers have to discard it. A zero byte inside text
// ends what is converted, because the source is passed as a C string.
bool LocaleToUTF8(const std::string& text, std::string& utf8) {
  std::vector<char> out;
  if (!Convert(
          [](char* d, size_t n, const char* s) {
            // A null destination measures; the size is then not looked at.
            return QELStrToUTF8Str(d, n, s);
          },
          text.c_str(), out))
    return false;
  utf8.assign(out.begin(), out.end());
  return true;
}

bool UTF8ToLocale(const char* utf8, std::string& text) {
  std::vector<char> out;
  if (!Convert([](char* d, size_t n, const char* s) { return QELUTF8StrToStr(d, n, s); }, utf8, out)) return false;
  text.assign(out.begin(), out.end());
  return true;
}

// The text's UTF-16 units; empty from the first step that fails.
std::vector<uint16_t> LocaleToUTF16(const std::string& text) {
  std::vector<uint16_t> units;
  std::string utf8;
  // The conversion goes through UTF-8 in two steps. The units come back without a terminator,
  // which the message writes itself.
  if (!LocaleToUTF8(text, utf8)) return units;
  if (!Convert([](uint16_t* d, size_t n, const char* s) { return QELUTF8ToUTF16Str(d, n, s); }, utf8.c_str(), units))
    units.clear();
  return units;
}

// The last unit must be zero, since the conversion gets no length and stops at the terminator.
std::string UTF16ToLocale(const std::vector<uint16_t>& terminatedUnits) {
  std::vector<char> utf8;
  std::string text;
  if (!Convert([](char* d, size_t n, const uint16_t* s) { return QELUTF16ToUTF8Str(d, n, s); }, terminatedUnits.data(),
               utf8))
    return text;
  // Convert has cut the terminator off, and the next conversion needs a C string again.
  utf8.push_back(0);
  if (!UTF8ToLocale(utf8.data(), text)) text.clear();
  return text;
}

// The UTF-8 forms that travel; a text that does not convert travels empty.
std::vector<std::string> UTF8Texts(const std::vector<std::string>& texts) {
  // One slot for each input text, so a failed conversion empties its slot without shifting the
  // others or changing the count that is sent.
  std::vector<std::string> out(texts.size());
  for (size_t i = 0; i < texts.size(); ++i)
    if (!LocaleToUTF8(texts[i], out[i])) out[i].clear();
  return out;
}

}  // namespace

// ---- InitRequest ----

InitRequest::InitRequest(Version version, uint32_t capabilities, const std::vector<std::string>& texts)
    : id(ID), version(version), capabilities(capabilities), texts(texts) {}

// Five 32-bit fields make the 20 bytes, and each text adds a 4-byte length and its UTF-8 bytes.
// Texts "ab" and "" give 20 + 6 + 4 = 30. The layout must stay in step with Serialize, because
// callers reserve exactly this size.
uint64_t InitRequest::EncodedSize() const {
  uint64_t size = 20;
  for (const std::string& t : UTF8Texts(texts)) size += 4 + uint64_t(t.size());
  return size;
}

void InitRequest::Serialize(encoding::Writer& w) const {
  // Converted once and used for the size, the count and the bytes, so the three agree within one
  // message.
  std::vector<std::string> utf8 = UTF8Texts(texts);
  uint64_t size = 20;
  for (const std::string& t : utf8) size += 4 + uint64_t(t.size());
  RequireRoom(w, size);
  w.LE32(id).LE32(version.major).LE32(version.minor).LE32(capabilities).LE32(uint32_t(utf8.size()));
  for (const std::string& t : utf8) w.LE32(uint32_t(t.size())).Bytes(t.data(), t.size());
}

// The id and version are stored as they come; judging them is left to the caller. After a failure
// the fields and texts read so far remain in the object.
ParseStatus InitRequest::ParseInPlace(encoding::Reader& r) {
  texts.clear();
  if (!r.Has(20)) return ParseStatus::Incomplete();
  id = r.LE32();
  version.major = r.LE32();
  version.minor = r.LE32();
  capabilities = r.LE32();
  // The product below is taken in 64 bits: a count of 0x40000000 times 4 would wrap to 0 in 32
  // bits and pass. A count of 5 with 16 bytes left needs 20 and is Incomplete.
  uint32_t count = r.LE32();
  // Each entry takes at least its 4-byte length.
  if (uint64_t(count) * 4 > r.Remaining()) return ParseStatus::Incomplete();
  // Checked before the reserve, so the count cannot make it allocate beyond the limit. An
  // excessive count with too few bytes behind it has already been reported as Incomplete.
  if (count > MAX_INIT_TEXTS) return ParseStatus::Invalid("Too many texts in an init request");
  texts.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    // The test on the count covered only the lengths. Earlier texts may have used up those bytes,
    // so each length is checked again.
    if (!r.Has(4)) return ParseStatus::Incomplete();
    uint32_t length = r.LE32();
    if (!r.Has(length)) return ParseStatus::Incomplete();
    // The text ends at its first zero byte.
    std::string utf8(reinterpret_cast<const char*>(r.Bytes(length)), length);
    std::string text;
    // A text that does not convert becomes an empty entry and does not fail the message, so the
    // others keep their positions.
    if (!UTF8ToLocale(utf8.c_str(), text)) text.clear();
    texts.push_back(std::move(text));
  }
  return ParseStatus::Ok();
}

void InitRequest::Parse(stream::IInputStream& in) { ParseMessageFrom(in, *this); }

bool InitRequest::operator==(const InitRequest& o) const {
  return id == o.id && version == o.version && capabilities == o.capabilities && texts == o.texts;
}

// ---- InitResponse ----

void InitResponse::Serialize(encoding::Writer& w) const {
  RequireRoom(w, SIZE);
  w.LE32(id).LE32(version.major).LE32(version.minor).LE32(capabilities);
}

// Accepts any id and version. Bus::OnInitResponse compares them and decides whether the handshake
// is complete.
ParseStatus InitResponse::ParseInPlace(encoding::Reader& r) {
  if (!r.Has(SIZE)) return ParseStatus::Incomplete();
  id = r.LE32();
  version.major = r.LE32();
  version.minor = r.LE32();
  capabilities = r.LE32();
  return ParseStatus::Ok();
}

void InitResponse::Parse(stream::IInputStream& in) { ParseMessageFrom(in, *this); }

bool InitResponse::operator==(const InitResponse& o) const {
  return id == o.id && version == o.version && capabilities == o.capabilities;
}

// ---- Header ----

Header Header::ForBody(uint32_t messageId, uint32_t functionId, uint64_t bodySize) {
  // The length field has 32 bits. Without this test a body of 2^32 bytes would be declared as 0,
  // and the receiver would take the body for further headers.
  if (bodySize > UINT32_MAX) throw InvalidPacketException("Message body exceeds the maximum length of a message");
  Header h;
  h.messageId = messageId;
  h.functionId = functionId;
  h.dataLength = uint32_t(bodySize);
  return h;
}

void Header::Serialize(encoding::Writer& w) const {
  RequireRoom(w, SIZE);
  // The order is fixed by the reader at the other end of the code: Link::Front takes dataLength
  // straight from offset 8, without parsing the header.
  w.LE32(messageId).LE32(functionId).LE32(dataLength);
}

// dataLength counts the body alone, without these 12 bytes, and is not compared here with what the
// reader still holds.
ParseStatus Header::ParseInPlace(encoding::Reader& r) {
  if (!r.Has(SIZE)) return ParseStatus::Incomplete();
  messageId = r.LE32();
  functionId = r.LE32();
  dataLength = r.LE32();
  return ParseStatus::Ok();
}

void Header::Parse(stream::IInputStream& in) { ParseMessageFrom(in, *this); }

bool Header::operator==(const Header& o) const {
  return messageId == o.messageId && functionId == o.functionId && dataLength == o.dataLength;
}

// ---- CancelRequest ----

void CancelRequest::Serialize(encoding::Writer& w) const {
  RequireRoom(w, SIZE);
  // The body names the request to cancel by its request id, which is separate from the message id
  // in the header.
  w.LE32(requestId);
}

ParseStatus CancelRequest::ParseInPlace(encoding::Reader& r) {
  if (!r.Has(SIZE)) return ParseStatus::Incomplete();
  requestId = r.LE32();
  return ParseStatus::Ok();
}

void CancelRequest::Parse(stream::IInputStream& in) { ParseMessageFrom(in, *this); }

// ---- QueryDeviceTextRequest ----

void QueryDeviceTextRequest::Serialize(encoding::Writer& w) const {
  RequireRoom(w, SIZE);
  // Both fields travel as given; no text type or locale is refused on this side or in
  // ParseInPlace.
  w.LE32(textType).LE32(localeId);
}

ParseStatus QueryDeviceTextRequest::ParseInPlace(encoding::Reader& r) {
  if (!r.Has(SIZE)) return ParseStatus::Incomplete();
  textType = r.LE32();
  localeId = r.LE32();
  return ParseStatus::Ok();
}

void QueryDeviceTextRequest::Parse(stream::IInputStream& in) { ParseMessageFrom(in, *this); }

bool QueryDeviceTextRequest::operator==(const QueryDeviceTextRequest& o) const {
  return textType == o.textType && localeId == o.localeId;
}

// ---- QueryDeviceTextResponse ----

uint64_t QueryDeviceTextResponse::EncodedSize() const { return 10 + 2 * uint64_t(LocaleToUTF16(text).size()); }

// The fixed 10 bytes are the result, the count and the 2-byte terminator, so "abc" takes 10 + 6 =
// 16. A text that does not convert is sent with a count of 0.
void QueryDeviceTextResponse::Serialize(encoding::Writer& w) const {
  std::vector<uint16_t> units = LocaleToUTF16(text);
  RequireRoom(w, 10 + 2 * uint64_t(units.size()));
  // The count leaves out the terminating unit, although that unit is always written after the
  // text.
  w.LE32(hResult).LE32(uint32_t(units.size()));
  for (uint16_t u : units) w.LE16(u);
  w.LE16(0);
}

ParseStatus QueryDeviceTextResponse::ParseInPlace(encoding::Reader& r) {
  text.clear();
  if (!r.Has(8)) return ParseStatus::Incomplete();
  hResult = r.LE32();
  // A count of 3 needs 8 more bytes, three units and the terminator. The sum is formed in 64 bits,
  // so a large count cannot wrap to a small need.
  uint32_t count = r.LE32();
  // The units and the terminating unit, which is not looked at.
  if (2 * uint64_t(count) + 2 > r.Remaining()) return ParseStatus::Incomplete();
  // The extra element stays zero, so UTF16ToLocale finds its end whatever the peer sent as the
  // terminating unit.
  std::vector<uint16_t> units(size_t(count) + 1, 0);
  for (uint32_t i = 0; i < count; ++i) units[i] = r.LE16();
  r.Skip(2);
  // A zero unit within the count ends the text early. Units that do not convert give an empty
  // text, and the status is still Ok.
  text = UTF16ToLocale(units);
  return ParseStatus::Ok();
}

void QueryDeviceTextResponse::Parse(stream::IInputStream& in) { ParseMessageFrom(in, *this); }

bool QueryDeviceTextResponse::operator==(const QueryDeviceTextResponse& o) const {
  return hResult == o.hResult && text == o.text;
}

// ---- IOControlRequest ----

IOControlRequest::IOControlRequest(uint32_t ioControlCode, Payload input, uint32_t outputBufferSize, uint32_t requestId)
    : ioControlCode(ioControlCode),
      input(input.IsPresent() ? std::move(input) : Payload::View(nullptr, 0)),
      outputBufferSize(outputBufferSize),
      requestId(requestId) {}

void IOControlRequest::Serialize(encoding::Writer& w) const {
  // The other four fields take 16 bytes, so this limit keeps the whole body within the 32-bit
  // length of a header.
  if (input.Size() > UINT32_MAX - 16)
    throw InvalidPacketException("Cannot serialize IOControlRequest because its input exceeds the maximum valid size");
  RequireRoom(w, EncodedSize());
  // The input stands between its length and the last two fields, whose offsets therefore move with
  // its size: with 4 input bytes outputBufferSize is at offset 12.
  w.LE32(ioControlCode).LE32(uint32_t(input.Size())).Bytes(input.Data(), input.Size());
  w.LE32(outputBufferSize).LE32(requestId);
}

ParseStatus IOControlRequest::ParseInPlace(encoding::Reader& r) {
  // An empty payload that counts as present, as the constructor also makes it, so a failed parse
  // leaves no view of earlier bytes.
  input = Payload::View(nullptr, 0);
  if (!r.Has(8)) return ParseStatus::Incomplete();
  ioControlCode = r.LE32();
  uint32_t size = r.LE32();
  // The input is viewed in the reader's bytes, so after ParseInPlace it is usable only as long as
  // those bytes are, until Own is called.
  USB_PARSE_STEP(ViewBytes(r, size, input));
  // Checked separately because the variable-length input lies between the first two fields and
  // these.
  if (!r.Has(8)) return ParseStatus::Incomplete();
  outputBufferSize = r.LE32();
  requestId = r.LE32();
  // Applied after the last field, as the rules compare the code with both the input size and the
  // output size. A refused request keeps its numbers but gives up its input.
  if (const char* reason = ValidationError()) {
    input = Payload::View(nullptr, 0);
    return ParseStatus::Invalid(reason);
  }
  return ParseStatus::Ok();
}

void IOControlRequest::Parse(stream::IInputStream& in) {
  ParseMessageFrom(in, *this);
  // The result outlives the bytes it was parsed from, so it needs its own copy of the input.
  input.Own();
}

bool IOControlRequest::operator==(const IOControlRequest& o) const {
  return ioControlCode == o.ioControlCode && input == o.input && outputBufferSize == o.outputBufferSize &&
         requestId == o.requestId;
}

namespace {

// One accepted control code and the sizes it demands. The input must be empty for every row;
// output counts only where checksOutput is true, and otherwise any output size passes.
struct ControlRule {
  uint32_t code;
  bool checksOutput;
  uint32_t output;
  const char* reason;
};

// This is also the list of accepted codes: one without a row is refused by ValidationError, so
// supporting another code starts with a row here.
const ControlRule kControlRules[] = {
    {IOControlRequest::INTERNAL_USB_RESET_PORT, true, 0,
     "IOControlRequest is invalid. INTERNAL_USB_RESET_PORT IOControlRequests must have input buffer size = 0 and "
     "output buffer size = 0"},
    {IOControlRequest::INTERNAL_USB_GET_PORT_STATUS, true, 4,
     "IOControlRequest is invalid. INTERNAL_USB_GET_PORT_STATUS IOControlRequests must have input buffer size = 0 "
     "and output buffer size = 4"},
    {IOControlRequest::INTERNAL_USB_GET_HUB_COUNT, true, 4,
     "IOControlRequest is invalid. INTERNAL_USB_GET_HUB_COUNT must have input buffer size = 0 and output buffer "
     "size = 4"},
    {IOControlRequest::INTERNAL_USB_CYCLE_PORT, true, 0,
     "IOControlRequest is invalid. INTERNAL_USB_CYCLE_PORT must have input buffer size = 0 and output buffer size = "
     "0"},
    {IOControlRequest::INTERNAL_USB_GET_HUB_NAME, false, 0,
     "IOControlRequest is invalid. INTERNAL_USB_GET_HUB_NAME must have input buffer size = 0"},
    {IOControlRequest::INTERNAL_USB_GET_BUS_INFO, false, 0,
     "IOControlRequest is invalid. USB_BUS_NOTIFICATION must have input buffer size = 0"},
    {IOControlRequest::INTERNAL_USB_GET_CONTROLLER_NAME, false, 0,
     "IOControlRequest is invalid. INTERNAL_USB_GET_CONTROLLER_NAME must have input buffer size = 0"},
    {IOControlRequest::QUERY_BUS_TIME, true, 4,
     "IOControlRequest is invalid. TSUSBGD_IOCTL_USBDI_QUERY_BUS_TIME must have input buffer size = 0 and output "
     "buffer size = 4"},
};

}  // namespace

// Returns null for a valid request. INTERNAL_USB_GET_PORT_STATUS with no input and an output size
// of 4 passes; an output size of 8, or a single input byte, returns that row's reason.
const char* IOControlRequest::ValidationError() const {
  for (const ControlRule& rule : kControlRules) {
    if (rule.code != ioControlCode) continue;
    if (input.Size() != 0 || (rule.checksOutput && outputBufferSize != rule.output)) return rule.reason;
    // The first row with the code settles the matter, so a second row for the same code would have
    // no effect.
    return nullptr;
  }
  return "IOControlRequest is invalid. Invalid ioControlCode\n";
}

// The raising form of the check that ParseInPlace reports as a status.
void IOControlRequest::Validate() const {
  if (const char* reason = ValidationError()) throw InvalidPacketException(reason);
}

// ---- IOControlResponse ----

IOControlResponse::IOControlResponse(uint32_t requestId, Payload output) : requestId(requestId) {
  // TakeOutput reads hResult and sets outputBufferSize, so it runs once the result code is in
  // place and before the size is validated. The other constructor with a payload keeps the same
  // order.
  TakeOutput(std::move(output));
  ValidateOutputBufferSize();
}

// For a response that states a size without bytes. A successful result with a size above 0 passes
// here, but Serialize then requires an output of just that size.
IOControlResponse::IOControlResponse(uint32_t requestId, uint32_t hResult, uint32_t outputBufferSize)
    : requestId(requestId), hResult(hResult), outputBufferSize(outputBufferSize) {
  ValidateOutputBufferSize();
}

IOControlResponse::IOControlResponse(uint32_t requestId, uint32_t hResult, Payload output)
    : requestId(requestId), hResult(hResult) {
  TakeOutput(std::move(output));
  ValidateOutputBufferSize();
}

void IOControlResponse::TakeOutput(Payload o) {
  // The three fields before the output take 12 bytes, and the whole body has to fit a 32-bit
  // length.
  if (o.Size() > UINT32_MAX - 12)
    throw InvalidPacketException(
        "Cannot serialize IOControlResponse because its output exceeds the maximum valid size");
  outputBufferSize = uint32_t(o.Size());
  // Only a successful response with a size carries its bytes; with a failing
  // result the size alone travels (the size the peer would need).
  if (hResult == 0 && outputBufferSize != 0) output = std::move(o);
}

uint64_t IOControlResponse::EncodedSize() const {
  // A success with 4 output bytes takes 16. HRESULT_INSUFFICIENT_BUFFER with a size of 64 takes
  // 12, because there the 64 is only a statement.
  return 12 + (hResult == 0 && outputBufferSize != 0 ? uint64_t(outputBufferSize) : 0);
}

void IOControlResponse::Serialize(encoding::Writer& w) const {
  bool withOutput = hResult == 0 && outputBufferSize != 0;
  // The write below takes its length from outputBufferSize, so a shorter output would be read past
  // its end and a longer one cut.
  if (withOutput && output.Size() != outputBufferSize)
    throw InvalidPacketException("IOControlResponse output does not match its output buffer size");
  RequireRoom(w, EncodedSize());
  w.LE32(requestId).LE32(hResult).LE32(outputBufferSize);
  if (withOutput) w.Bytes(output.Data(), outputBufferSize);
}

ParseStatus IOControlResponse::ParseInPlace(encoding::Reader& r) {
  // The output stays absent unless bytes follow, which differs from a request's input, where an
  // empty payload stands for none.
  output.Reset();
  if (!r.Has(12)) return ParseStatus::Incomplete();
  requestId = r.LE32();
  hResult = r.LE32();
  outputBufferSize = r.LE32();
  // The size announces bytes only with a success. For any other result code parsing ends after the
  // 12 bytes, whatever size they state.
  if (hResult == 0 && outputBufferSize != 0) USB_PARSE_STEP(ViewBytes(r, outputBufferSize, output));
  // A known message with a size that its result code does not allow is Invalid, as opposed to one
  // cut short, which is Incomplete.
  if (const char* reason = OutputBufferSizeError()) return ParseStatus::Invalid(reason);
  return ParseStatus::Ok();
}

void IOControlResponse::Parse(stream::IInputStream& in) {
  ParseMessageFrom(in, *this);
  // Releases the message from the bytes it was parsed from, as for a request's input.
  output.Own();
}

bool IOControlResponse::operator==(const IOControlResponse& o) const {
  return requestId == o.requestId && hResult == o.hResult && outputBufferSize == o.outputBufferSize &&
         output == o.output;
}

// Success allows any size, HRESULT_INSUFFICIENT_BUFFER needs one above 0, and every other result
// needs 0. The constructors and ParseInPlace share this rule, so a response refused when built is
// refused when received.
const char* IOControlResponse::OutputBufferSizeError() const {
  if (hResult == HRESULT_INSUFFICIENT_BUFFER) {
    if (outputBufferSize == 0)
      return "Packets with an insufficient buffer error must have a output buffer size greater than 0";
  } else if (hResult != 0 && outputBufferSize != 0) {
    return "Packets which do not have a result code of success or of insufficient buffer must have an output size "
           "of 0";
  }
  return nullptr;
}

void IOControlResponse::ValidateOutputBufferSize() const {
  if (const char* reason = OutputBufferSizeError()) throw InvalidPacketException(reason);
}

// A response does not carry its control code, so the caller passes the code of the request it
// answers. Codes other than the two tested here add nothing to the general size rule.
void IOControlResponse::Validate(uint32_t ioControlCode) const {
  if (ioControlCode == IOControlRequest::INTERNAL_USB_RESET_PORT && outputBufferSize != 0)
    throw InvalidPacketException(
        "IOControlResponse is invalid. INTERNAL_USB_RESET_PORT must have output buffer size = 0");
  if (ioControlCode == IOControlRequest::INTERNAL_USB_GET_PORT_STATUS) {
    if (hResult == 0 && outputBufferSize != 4)
      throw InvalidPacketException(
          "IOControlResponse is invalid. INTERNAL_USB_GET_PORT_STATUS must have output buffer size = 4");
    // Stricter than the general rule: for this code even HRESULT_INSUFFICIENT_BUFFER may not state
    // a size.
    if (hResult != 0 && outputBufferSize != 0)
      throw InvalidPacketException(
          "IOControlResponse is invalid. INTERNAL_USB_GET_PORT_STATUS must have output buffer size = 0");
  }
}

// ---- Device events ----

void Descriptor::Serialize(const device::USBDescriptor& d, encoding::Writer& w) {
  // The fields are packed without padding: three single bytes, three 16-bit values and two more
  // bytes, 11 in all. The vendor id therefore starts at the odd offset 3.
  RequireRoom(w, SIZE);
  w.U8(d.deviceClass).U8(d.deviceSubClass).U8(d.deviceProtocol);
  w.LE16(d.vendorId).LE16(d.productId).LE16(d.usbVersion);
  w.U8(d.further[0]).U8(d.further[1]);
}

// Values are stored without judgement, and on Incomplete the descriptor is left untouched, since
// the one check covers all its fields.
ParseStatus Descriptor::ParseInPlace(encoding::Reader& r, device::USBDescriptor& d) {
  if (!r.Has(SIZE)) return ParseStatus::Incomplete();
  d.deviceClass = r.U8();
  d.deviceSubClass = r.U8();
  d.deviceProtocol = r.U8();
  d.vendorId = r.LE16();
  d.productId = r.LE16();
  d.usbVersion = r.LE16();
  d.further[0] = r.U8();
  d.further[1] = r.U8();
  return ParseStatus::Ok();
}

// The descriptor is the whole body; which event it is shows only in the header's function id.
void DeviceEvent::Serialize(encoding::Writer& w) const { Descriptor::Serialize(descriptor, w); }

void DeviceEvent::Parse(stream::IInputStream& in) { ParseMessageFrom(in, *this); }

}  // namespace usb::protocol
