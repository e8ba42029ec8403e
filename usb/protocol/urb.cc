/*
 * Converts USB request blocks and their results between structs and little-endian bytes. The
 * function code selects which alternative of a body variant is live, and std::visit then picks the
 * overload for that body, one set each for sizing, writing and parsing. Sizing runs before writing
 * and raises on anything over 16 bits, so the writers can narrow sizes and counts freely; they
 * also store the computed values back into the structs. Parsing checks the bytes left, and each
 * count against its cap, before it reserves memory, and reports short or refused input through
 * ParseStatus.
 */
#include "usb/protocol/urb.h"

#include <cstring>
#include <utility>

#include "usb/protocol/exception.h"

namespace usb {

using protocol::InvalidPacketException;
using protocol::ParseStatus;
using protocol::RequireRoom;

namespace {

const char kUrbTooLarge[] = "Cannot serialize Urb because the size of the result exceeds the maximum valid size";
const char kInterfaceTooLarge[] =
    "Cannot serialize UrbInterfaceInformation because the size of the UrbInterfaceInformation exceeds the maximum "
    "valid size";
const char kResultTooLarge[] =
    "Cannot serialize UrbResult because the size of the result exceeds the maximum valid size";
const char kInterfaceResultTooLarge[] =
    "Cannot serialize UrbInterfaceInformationResult because the size of the result exceeds the maximum valid size";
const char kTooManyInterfaces[] = "Too many interfaces in one configuration";
const char kTooManyPipes[] = "Too many pipes in one interface";
const char kTooManyPackets[] = "Too many isochronous packets";
const char kIsoDataMismatch[] =
    "Cannot serialize UrbIsochTransfer because its packet data does not match its packet lengths";

// What the parse of one URB or result has reserved so far, against the caps.
struct Budget {
  // Pipes held so far over all interfaces of one block. Callers add to it before they allocate, so
  // a block with many interfaces, each within its own cap, is still stopped by the total.
  uint64_t pipes = 0;
  ParseStatus AddPipes(uint64_t n) {
    pipes += n;
    return pipes > MAX_URB_PIPES ? ParseStatus::Invalid("Too many pipes in one request block") : ParseStatus::Ok();
  }
};

// A count of entries of at least `each` bytes: beyond the bytes left it is
// short data; beyond the cap, refused.
ParseStatus CheckCount(const encoding::Reader& r, uint64_t count, uint64_t each, uint64_t cap, const char* overCap) {
  // The counts passed in come from 32-bit fields, so the product is exact in 64 bits: 0xFFFFFFFF
  // entries of 12 bytes give 51539607540 and do not wrap to a small number. Callers must run this
  // before they resize, because the count is the peer's word until then.
  if (count * each > r.Remaining()) return ParseStatus::Incomplete();
  if (count > cap) return ParseStatus::Invalid(overCap);
  return ParseStatus::Ok();
}

// Isochronous packet descriptors, alike in requests and results.
ParseStatus ParsePackets(encoding::Reader& r, uint32_t count, std::vector<UsbdIsoPacketDescriptor>& packets) {
  // Each descriptor is three 32-bit words, 12 bytes. Once the count has passed, all the reads
  // below are covered and need no check of their own.
  USB_PARSE_STEP(CheckCount(r, count, 12, MAX_ISO_PACKETS, kTooManyPackets));
  packets.resize(count);
  for (UsbdIsoPacketDescriptor& p : packets) {
    p.offset = r.LE32();
    p.length = r.LE32();
    p.status = r.LE32();
  }
  return ParseStatus::Ok();
}

void WritePackets(const std::vector<UsbdIsoPacketDescriptor>& packets, encoding::Writer& w) {
  for (const UsbdIsoPacketDescriptor& p : packets) w.LE32(p.offset).LE32(p.length).LE32(p.status);
}

// ---- Request bodies ----

uint64_t SizeOf(const UrbInterfaceInformation& i) {
  // A 12-byte fixed part, then 12 bytes per pipe. The length field has 16 bits, so 5460 pipes
  // (65532 bytes) still fit and 5461 (65544 bytes) raise.
  uint64_t n = 12 + 12 * uint64_t(i.urbPipeInformation.size());
  if (n > 0xFFFF) throw InvalidPacketException(kInterfaceTooLarge);
  return n;
}

uint64_t BodySize(const std::monostate&) { return 0; }
uint64_t BodySize(const UrbSelectConfiguration& b) {
  uint64_t n = 8;
  for (const UrbInterfaceInformation& i : b.interfaceInformation) n += SizeOf(i);
  // Descriptors count only under the valid flag, the same condition WriteBody uses. The two must
  // agree, or the announced URB size would differ from the bytes written.
  if (b.configurationDescriptorIsValid)
    for (const UrbDescriptor& d : b.descriptors) n += d.Size();
  return n;
}
uint64_t BodySize(const UrbSelectInterface& b) { return 4 + SizeOf(b.interfaceInformation); }
uint64_t BodySize(const UrbPipeRequest&) { return 4; }
uint64_t BodySize(const UrbControlTransfer&) { return 16; }
uint64_t BodySize(const UrbBulkOrInterruptTransfer&) { return 8; }
uint64_t BodySize(const UrbIsochTransfer& b) {
  // packets and packetData are parallel lists, and the parser cuts the data by the descriptor
  // lengths alone. Any disagreement would shift the following bytes, so it raises here, before
  // anything is written. Two packets of 100 and 50 bytes come to 20 + 24 + 150 = 194.
  if (b.packetData.size() != b.packets.size()) throw InvalidPacketException(kIsoDataMismatch);
  uint64_t n = 20 + 12 * uint64_t(b.packets.size());
  for (size_t i = 0; i < b.packets.size(); ++i) {
    if (b.packetData[i].Size() != b.packets[i].length) throw InvalidPacketException(kIsoDataMismatch);
    n += b.packets[i].length;
  }
  return n;
}
uint64_t BodySize(const UrbControlDescriptorRequest&) { return 4; }
uint64_t BodySize(const UrbControlFeatureRequest&) { return 4; }
uint64_t BodySize(const UrbControlGetStatusRequest&) { return 4; }
uint64_t BodySize(const UrbControlVendorClassRequest&) { return 12; }
uint64_t BodySize(const UrbOsFeatureDescriptorRequest&) { return 8; }
uint64_t BodySize(const UrbControlTransferEx&) { return 20; }

void Write(UrbInterfaceInformation& i, encoding::Writer& w) {
  // The length and pipe count are derived from the vector, so whatever the caller left in them is
  // overwritten. numberOfPipesExpected is sent as it stands.
  i.length = uint16_t(SizeOf(i));
  i.numberOfPipes = uint32_t(i.urbPipeInformation.size());
  w.LE16(i.length).LE16(i.numberOfPipesExpected).U8(i.interfaceNumber).U8(i.alternateSetting).Zeros(2);
  w.LE32(i.numberOfPipes);
  for (const UrbPipeInformation& p : i.urbPipeInformation)
    w.LE16(p.maximumPacketSize).Zeros(2).LE32(p.maximumTransferSize).LE32(p.pipeFlags);
}

void WriteBody(std::monostate&, encoding::Writer&) {}
void WriteBody(UrbSelectConfiguration& b, encoding::Writer& w) {
  b.numInterfaces = uint32_t(b.interfaceInformation.size());
  w.U8(b.configurationDescriptorIsValid ? 1 : 0).Zeros(3).LE32(b.numInterfaces);
  for (UrbInterfaceInformation& i : b.interfaceInformation) Write(i, w);
  if (!b.configurationDescriptorIsValid || b.descriptors.empty()) return;
  // The first (configuration) descriptor's total length covers them all.
  uint64_t total = 0;
  // The sum fits 16 bits because BodySize counted the same descriptors and Urb::EncodedSize capped
  // the whole URB. A configuration, an interface and two endpoints give 9 + 9 + 7 + 7 = 32. It
  // must be stored before the loop below writes the first descriptor.
  for (const UrbDescriptor& d : b.descriptors) total += d.Size();
  b.descriptors.front().SetTotalLength(uint16_t(total));
  for (UrbDescriptor& d : b.descriptors) {
    // The size by type replaces the stored length byte. The length and type bytes are not part of
    // fields, hence the 2 taken off; a type without a known layout writes no field bytes at all.
    d.length = d.Size();
    w.U8(d.length).U8(d.descriptorType).Bytes(d.fields.data(), d.length - 2);
  }
}
void WriteBody(UrbSelectInterface& b, encoding::Writer& w) {
  w.LE32(b.configurationHandle);
  Write(b.interfaceInformation, w);
}
void WriteBody(UrbPipeRequest& b, encoding::Writer& w) { w.LE32(b.pipeHandle); }
void WriteBody(UrbControlTransfer& b, encoding::Writer& w) {
  w.LE32(b.pipeHandle).LE32(b.transferFlags).Bytes(b.setupPacket.data(), 8);
}
void WriteBody(UrbBulkOrInterruptTransfer& b, encoding::Writer& w) { w.LE32(b.pipeHandle).LE32(b.transferFlags); }
void WriteBody(UrbIsochTransfer& b, encoding::Writer& w) {
  b.numberOfPackets = uint32_t(b.packets.size());
  w.LE32(b.pipeHandle).LE32(b.transferFlags).LE32(b.startFrame).LE32(b.numberOfPackets).LE32(b.errorCount);
  WritePackets(b.packets, w);
  // The data follows the whole descriptor list, back to back in packet order. The descriptors'
  // offsets are sent as given and do not place the bytes here.
  for (const Payload& data : b.packetData) w.Bytes(data.Data(), data.Size());
}
void WriteBody(UrbControlDescriptorRequest& b, encoding::Writer& w) {
  w.U8(b.index).U8(b.descriptorType).LE16(b.languageId);
}
void WriteBody(UrbControlFeatureRequest& b, encoding::Writer& w) { w.LE16(b.featureSelector).LE16(b.index); }
void WriteBody(UrbControlGetStatusRequest& b, encoding::Writer& w) { w.LE16(b.index).Zeros(2); }
void WriteBody(UrbControlVendorClassRequest& b, encoding::Writer& w) {
  w.LE32(b.transferFlags).U8(b.requestReservedBits).U8(b.request).LE16(b.value).LE16(b.index).Zeros(2);
}
void WriteBody(UrbOsFeatureDescriptorRequest& b, encoding::Writer& w) {
  w.U8(b.recipient).U8(b.interfaceNumber).U8(b.msPageIndex).LE16(b.msFeatureDescriptorIndex);
  w.Bytes(b.further.data(), 3);
}
void WriteBody(UrbControlTransferEx& b, encoding::Writer& w) {
  w.LE32(b.pipeHandle).LE32(b.transferFlags).LE32(b.timeout).Bytes(b.setupPacket.data(), 8);
}

ParseStatus Parse(encoding::Reader& r, UrbInterfaceInformation& i, Budget& budget) {
  if (!r.Has(12)) return ParseStatus::Incomplete();
  i.length = r.LE16();
  i.numberOfPipesExpected = r.LE16();
  i.interfaceNumber = r.U8();
  i.alternateSetting = r.U8();
  r.Skip(2);
  i.numberOfPipes = r.LE32();
  USB_PARSE_STEP(CheckCount(r, i.numberOfPipes, 12, MAX_URB_PIPES_PER_INTERFACE, kTooManyPipes));
  // An alternate setting may announce more pipes than it sends: the rest are
  // held as zero pipes.
  uint32_t held = i.numberOfPipes;
  // Example: alternate setting 1 expects 4 pipes and sends 2, so the vector holds 4 and the last
  // two stay zero. The expected count needs its own cap check, since no bytes in the message back
  // it. Writing such a value again counts and sends all 4.
  if (i.alternateSetting != 0 && i.numberOfPipesExpected > held) {
    if (i.numberOfPipesExpected > MAX_URB_PIPES_PER_INTERFACE) return ParseStatus::Invalid(kTooManyPipes);
    held = i.numberOfPipesExpected;
  }
  // The charge is for the pipes held, not those sent, because the padding takes memory too.
  USB_PARSE_STEP(budget.AddPipes(held));
  i.urbPipeInformation.assign(held, UrbPipeInformation());
  // Runs over the pipes sent, the only ones with bytes to read; CheckCount has already covered
  // them.
  for (uint32_t k = 0; k < i.numberOfPipes; ++k) {
    UrbPipeInformation& p = i.urbPipeInformation[k];
    p.maximumPacketSize = r.LE16();
    r.Skip(2);
    p.maximumTransferSize = r.LE32();
    p.pipeFlags = r.LE32();
  }
  return ParseStatus::Ok();
}

ParseStatus Parse(encoding::Reader& r, UrbDescriptor& d) {
  if (!r.Has(2)) return ParseStatus::Incomplete();
  d.length = r.U8();
  d.descriptorType = r.U8();
  // Cleared so that a shorter type leaves zeros behind its own bytes.
  d.fields = {};
  // The type decides how much follows, whatever the length byte says: 7 bytes for a configuration
  // or interface, 5 for an endpoint, none for other types.
  uint8_t rest = d.Size() - 2;
  if (!r.Has(rest)) return ParseStatus::Incomplete();
  memcpy(d.fields.data(), r.Bytes(rest), rest);
  return ParseStatus::Ok();
}

// The descriptors that the first one's total length covers, by their sizes
// by type (not the length bytes they carry). Sizes that overshoot the total
// can never meet it: the data would run out first.
ParseStatus ParseDescriptors(encoding::Reader& r, std::vector<UrbDescriptor>& out) {
  UrbDescriptor first;
  USB_PARSE_STEP(Parse(r, first));
  // Signed, so that an overshoot turns negative and ends the loop. With a total of 32, the sizes
  // 9, 9, 7 and 7 leave 23, 14, 7 and 0, which is Ok. With a total of 20, the sizes 9, 9 and 7
  // leave 11, 2 and -5, which is Incomplete. A total below the first descriptor's own size also
  // ends as Incomplete.
  int64_t remaining = int64_t(first.TotalLength()) - first.Size();
  out.push_back(first);
  while (remaining > 0) {
    // The first descriptor is already in the list, so the cap includes it.
    if (out.size() >= MAX_URB_DESCRIPTORS) return ParseStatus::Invalid("Too many descriptors in one configuration");
    UrbDescriptor d;
    USB_PARSE_STEP(Parse(r, d));
    remaining -= d.Size();
    out.push_back(d);
  }
  return remaining == 0 ? ParseStatus::Ok() : ParseStatus::Incomplete();
}

ParseStatus ParseBody(encoding::Reader&, std::monostate&, Budget&) { return ParseStatus::Ok(); }
ParseStatus ParseBody(encoding::Reader& r, UrbSelectConfiguration& b, Budget& budget) {
  if (!r.Has(8)) return ParseStatus::Incomplete();
  b.configurationDescriptorIsValid = r.U8() != 0;
  r.Skip(3);
  b.numInterfaces = r.LE32();
  // An interface takes at least 12 bytes even without pipes, so the count cannot ask for more
  // entries than the remaining bytes could hold. The pipes inside are charged to the one budget
  // that all interfaces share.
  USB_PARSE_STEP(CheckCount(r, b.numInterfaces, 12, MAX_URB_INTERFACES, kTooManyInterfaces));
  b.interfaceInformation.resize(b.numInterfaces);
  for (UrbInterfaceInformation& i : b.interfaceInformation) USB_PARSE_STEP(Parse(r, i, budget));
  if (b.configurationDescriptorIsValid) USB_PARSE_STEP(ParseDescriptors(r, b.descriptors));
  return ParseStatus::Ok();
}
ParseStatus ParseBody(encoding::Reader& r, UrbSelectInterface& b, Budget& budget) {
  if (!r.Has(4)) return ParseStatus::Incomplete();
  b.configurationHandle = r.LE32();
  return Parse(r, b.interfaceInformation, budget);
}
ParseStatus ParseBody(encoding::Reader& r, UrbPipeRequest& b, Budget&) {
  if (!r.Has(4)) return ParseStatus::Incomplete();
  b.pipeHandle = r.LE32();
  return ParseStatus::Ok();
}
ParseStatus ParseBody(encoding::Reader& r, UrbControlTransfer& b, Budget&) {
  if (!r.Has(16)) return ParseStatus::Incomplete();
  b.pipeHandle = r.LE32();
  b.transferFlags = r.LE32();
  memcpy(b.setupPacket.data(), r.Bytes(8), 8);
  return ParseStatus::Ok();
}
ParseStatus ParseBody(encoding::Reader& r, UrbBulkOrInterruptTransfer& b, Budget&) {
  if (!r.Has(8)) return ParseStatus::Incomplete();
  b.pipeHandle = r.LE32();
  b.transferFlags = r.LE32();
  return ParseStatus::Ok();
}
ParseStatus ParseBody(encoding::Reader& r, UrbIsochTransfer& b, Budget&) {
  if (!r.Has(20)) return ParseStatus::Incomplete();
  b.pipeHandle = r.LE32();
  b.transferFlags = r.LE32();
  b.startFrame = r.LE32();
  b.numberOfPackets = r.LE32();
  b.errorCount = r.LE32();
  USB_PARSE_STEP(ParsePackets(r, b.numberOfPackets, b.packets));
  // One payload per descriptor keeps the lists parallel, as BodySize demands. Each payload views
  // the reader's memory and is valid only as long as that memory, unless OwnPayloads() copies it.
  b.packetData.assign(b.packets.size(), Payload());
  for (size_t i = 0; i < b.packets.size(); ++i)
    USB_PARSE_STEP(protocol::ViewBytes(r, b.packets[i].length, b.packetData[i]));
  return ParseStatus::Ok();
}
ParseStatus ParseBody(encoding::Reader& r, UrbControlDescriptorRequest& b, Budget&) {
  if (!r.Has(4)) return ParseStatus::Incomplete();
  b.index = r.U8();
  b.descriptorType = r.U8();
  b.languageId = r.LE16();
  return ParseStatus::Ok();
}
ParseStatus ParseBody(encoding::Reader& r, UrbControlFeatureRequest& b, Budget&) {
  if (!r.Has(4)) return ParseStatus::Incomplete();
  b.featureSelector = r.LE16();
  b.index = r.LE16();
  return ParseStatus::Ok();
}
ParseStatus ParseBody(encoding::Reader& r, UrbControlGetStatusRequest& b, Budget&) {
  if (!r.Has(4)) return ParseStatus::Incomplete();
  b.index = r.LE16();
  r.Skip(2);
  return ParseStatus::Ok();
}
ParseStatus ParseBody(encoding::Reader& r, UrbControlVendorClassRequest& b, Budget&) {
  if (!r.Has(12)) return ParseStatus::Incomplete();
  b.transferFlags = r.LE32();
  b.requestReservedBits = r.U8();
  b.request = r.U8();
  b.value = r.LE16();
  b.index = r.LE16();
  r.Skip(2);
  return ParseStatus::Ok();
}
ParseStatus ParseBody(encoding::Reader& r, UrbOsFeatureDescriptorRequest& b, Budget&) {
  if (!r.Has(8)) return ParseStatus::Incomplete();
  b.recipient = r.U8();
  b.interfaceNumber = r.U8();
  b.msPageIndex = r.U8();
  b.msFeatureDescriptorIndex = r.LE16();
  memcpy(b.further.data(), r.Bytes(3), 3);
  return ParseStatus::Ok();
}
ParseStatus ParseBody(encoding::Reader& r, UrbControlTransferEx& b, Budget&) {
  if (!r.Has(20)) return ParseStatus::Incomplete();
  b.pipeHandle = r.LE32();
  b.transferFlags = r.LE32();
  b.timeout = r.LE32();
  memcpy(b.setupPacket.data(), r.Bytes(8), 8);
  return ParseStatus::Ok();
}

// The body record of each function, as the index of its variant alternative.
enum BodyKind : uint8_t {
  NONE,
  SELECT_CONFIGURATION,
  SELECT_INTERFACE,
  PIPE,
  CONTROL,
  BULK,
  ISOCH,
  DESCRIPTOR,
  FEATURE,
  STATUS,
  VENDOR_CLASS,
  OS_FEATURE,
  CONTROL_EX,
};

BodyKind KindOf(uint16_t function) {
  // Indexed by function code, so each entry's position matters and the gaps have to be spelled out
  // as NONE. Code 9 gives BULK and 30 gives PIPE.
  static const BodyKind kinds[Urb::CONTROL_TRANSFER_EX + 1] = {
      SELECT_CONFIGURATION,  // 0
      SELECT_INTERFACE,      // 1
      PIPE,                  // 2
      NONE,
      NONE,
      NONE,
      NONE,
      NONE,     // 3-7
      CONTROL,  // 8
      BULK,     // 9
      ISOCH,    // 10
      DESCRIPTOR,
      DESCRIPTOR,  // 11, 12
      FEATURE,
      FEATURE,
      FEATURE,
      FEATURE,
      FEATURE,
      FEATURE,  // 13-18
      STATUS,
      STATUS,
      STATUS,  // 19-21
      NONE,    // 22
      VENDOR_CLASS,
      VENDOR_CLASS,
      VENDOR_CLASS,
      VENDOR_CLASS,
      VENDOR_CLASS,
      VENDOR_CLASS,  // 23-28
      NONE,          // 29
      PIPE,          // 30
      VENDOR_CLASS,
      VENDOR_CLASS,  // 31, 32
      STATUS,        // 33
      FEATURE,
      FEATURE,  // 34, 35
      DESCRIPTOR,
      DESCRIPTOR,  // 36, 37
      NONE,        // 38
      STATUS,      // 39
      DESCRIPTOR,
      DESCRIPTOR,  // 40, 41
      OS_FEATURE,  // 42
      NONE,
      NONE,
      NONE,
      NONE,
      NONE,  // 43-47
      PIPE,
      PIPE,        // 48, 49
      CONTROL_EX,  // 50
  };
  // Codes past the table get an empty body like the gaps do, so an unknown function parses as a
  // bare header and is not an error.
  return function <= Urb::CONTROL_TRANSFER_EX ? kinds[function] : NONE;
}

// Turns a runtime index into the compile-time one that emplace needs, by trying I = 0, 1, 2 and so
// on until it matches. The chosen alternative is built afresh even if it was already live. An
// index past the last alternative leaves the variant as it was.
template <class Variant, size_t I = 0>
void Emplace(Variant& v, size_t index) {
  if constexpr (I < std::variant_size_v<Variant>) {
    if (index == I) {
      v.template emplace<I>();
      return;
    }
    Emplace<Variant, I + 1>(v, index);
  }
}

}  // namespace

// ---- UrbDescriptor ----

uint8_t UrbDescriptor::SizeOfType(uint8_t type) {
  switch (type) {
    case CONFIGURATION:
    case INTERFACE:
      return 9;
    case ENDPOINT:
      return 7;
    default:
      // Just the length and type bytes: the contents of other descriptor types are neither kept
      // nor sent.
      return 2;
  }
}

UrbDescriptor UrbDescriptor::Configuration(uint16_t totalLength, uint8_t numInterfaces, uint8_t configurationValue,
                                           uint8_t configurationIndex, uint8_t attributes, uint8_t maxPower) {
  UrbDescriptor d = OfType(CONFIGURATION);
  d.SetTotalLength(totalLength);
  // fields begins after the length and type bytes, and the total length takes its first two
  // places, so the number of interfaces comes at index 2.
  d.fields[2] = numInterfaces;
  d.fields[3] = configurationValue;
  d.fields[4] = configurationIndex;
  d.fields[5] = attributes;
  d.fields[6] = maxPower;
  return d;
}

UrbDescriptor UrbDescriptor::Interface(uint8_t interfaceNumber, uint8_t alternateSetting, uint8_t numEndpoints,
                                       uint8_t interfaceClass, uint8_t interfaceSubClass, uint8_t interfaceProtocol,
                                       uint8_t interfaceIndex) {
  UrbDescriptor d = OfType(INTERFACE);
  // Seven bytes, which with the length and type bytes make the 9 that SizeOfType gives for an
  // interface.
  d.fields = {interfaceNumber,   alternateSetting,  numEndpoints,  interfaceClass,
              interfaceSubClass, interfaceProtocol, interfaceIndex};
  return d;
}

UrbDescriptor UrbDescriptor::Endpoint(uint8_t endpointAddress, uint8_t attributes, uint16_t maxPacketSize,
                                      uint8_t interval) {
  UrbDescriptor d = OfType(ENDPOINT);
  d.fields[0] = endpointAddress;
  d.fields[1] = attributes;
  // A 16-bit value in a byte array: it fills indexes 2 and 3, low byte first, and the interval
  // follows at 4.
  encoding::StoreLE16(d.fields.data() + 2, maxPacketSize);
  d.fields[4] = interval;
  return d;
}

UrbDescriptor UrbDescriptor::OfType(uint8_t type) {
  UrbDescriptor d;
  d.descriptorType = type;
  // Size() goes by the type, so the type has to be set first.
  d.length = d.Size();
  return d;
}

// ---- Urb ----

void Urb::Reset(uint16_t function) {
  // Function and body change together, so that the live alternative fits the code. The old body is
  // lost even when the function stays the same; the request id and the acknowledgement flag are
  // untouched.
  m_function = function;
  Emplace(m_body, KindOf(function));
}

uint64_t Urb::EncodedSize() const {
  // A bulk transfer, for instance, has an 8-byte header and an 8-byte body, 16 in all. Transfer
  // data is not part of this size, except for isochronous packets, whose bytes sit in the body.
  uint64_t n = HEADER_SIZE + std::visit([](const auto& b) { return BodySize(b); }, m_body);
  if (n > 0xFFFF) throw InvalidPacketException(kUrbTooLarge);
  return n;
}

void Urb::Serialize(encoding::Writer& w) {
  // Sizing comes first because it raises on limits and mismatched packet data, so a refused URB
  // has written nothing and keeps its old size field.
  uint64_t n = EncodedSize();
  RequireRoom(w, n);
  size = uint16_t(n);
  // A request id never reaches the no-acknowledgement bit.
  w.LE16(size).LE16(m_function).LE32((requestId & REQUEST_ID_MASK) | (noAck ? NO_ACK : 0));
  // The body is passed as non-const since the writers store the counts and lengths they compute.
  std::visit([&w](auto& b) { WriteBody(b, w); }, m_body);
}

ParseStatus Urb::ParseInPlace(encoding::Reader& r) {
  if (!r.Has(HEADER_SIZE)) return ParseStatus::Incomplete();
  size = r.LE16();
  // Has to precede the visit below, which parses whichever alternative Reset made live. The size
  // read just before is kept as a field but does not bound the body.
  Reset(r.LE16());
  uint32_t word = r.LE32();
  requestId = word & REQUEST_ID_MASK;
  noAck = (word & NO_ACK) != 0;
  Budget budget;
  return std::visit([&](auto& b) { return ParseBody(r, b, budget); }, m_body);
}

void Urb::OwnPayloads() {
  // Isochronous packets are the payloads a URB body views; for other functions GetBody gives null
  // and nothing happens.
  if (UrbIsochTransfer* iso = GetBody<UrbIsochTransfer>())
    for (Payload& data : iso->packetData) data.Own();
}

bool Urb::operator==(const Urb& o) const {
  // The size takes part, so a URB built in code can differ from its parsed copy until Serialize
  // has stored the computed value.
  return size == o.size && requestId == o.requestId && noAck == o.noAck && m_function == o.m_function &&
         m_body == o.m_body;
}

// ---- Results ----

uint64_t UrbInterfaceInformationResult::EncodedSize() const {
  // Each pipe takes 20 bytes: 2 + 1 + 1 and four 32-bit words.
  uint64_t n = FIXED_SIZE + 20 * uint64_t(urbPipeInformation.size());
  if (n > 0xFFFF) throw InvalidPacketException(kInterfaceResultTooLarge);
  return n;
}

void UrbInterfaceInformationResult::Serialize(encoding::Writer& w) {
  // EncodedSize() raises before any byte is written, and its limit makes the narrowing exact.
  length = uint16_t(EncodedSize());
  numberOfPipes = uint32_t(urbPipeInformation.size());
  w.LE16(length).U8(interfaceNumber).U8(alternateSetting).U8(interfaceClass).U8(interfaceSubClass);
  w.U8(interfaceProtocol).Zeros(1).LE32(interfaceHandle).LE32(numberOfPipes);
  for (const UrbPipeInformationResult& p : urbPipeInformation) {
    w.LE16(p.maximumPacketSize).U8(p.endpointAddress).U8(p.interval);
    w.LE32(p.pipeType).LE32(p.pipeHandle).LE32(p.maximumTransferSize).LE32(p.pipeFlags);
  }
}

namespace {

ParseStatus ParseResult(encoding::Reader& r, UrbInterfaceInformationResult& i, Budget& budget) {
  if (!r.Has(UrbInterfaceInformationResult::FIXED_SIZE)) return ParseStatus::Incomplete();
  i.length = r.LE16();
  i.interfaceNumber = r.U8();
  i.alternateSetting = r.U8();
  i.interfaceClass = r.U8();
  i.interfaceSubClass = r.U8();
  i.interfaceProtocol = r.U8();
  r.Skip(1);
  i.interfaceHandle = r.LE32();
  i.numberOfPipes = r.LE32();
  USB_PARSE_STEP(CheckCount(r, i.numberOfPipes, 20, MAX_URB_PIPES_PER_INTERFACE, kTooManyPipes));
  // Unlike in requests, no pipes are padded in, so the count sent is also the count held and
  // charged.
  USB_PARSE_STEP(budget.AddPipes(i.numberOfPipes));
  i.urbPipeInformation.resize(i.numberOfPipes);
  for (UrbPipeInformationResult& p : i.urbPipeInformation) {
    p.maximumPacketSize = r.LE16();
    p.endpointAddress = r.U8();
    p.interval = r.U8();
    p.pipeType = r.LE32();
    p.pipeHandle = r.LE32();
    p.maximumTransferSize = r.LE32();
    p.pipeFlags = r.LE32();
  }
  return ParseStatus::Ok();
}

uint64_t ResultBodySize(const std::monostate&) { return 0; }
uint64_t ResultBodySize(const UrbSelectConfigurationResult& b) {
  uint64_t n = 8;
  for (const UrbInterfaceInformationResult& i : b.interfaceInformation) n += i.EncodedSize();
  return n;
}
// A select-interface result is a single interface record with nothing around it, so it shares the
// sizing, writing and parsing used for each entry of a select-configuration result.
uint64_t ResultBodySize(const UrbInterfaceInformationResult& b) { return b.EncodedSize(); }
uint64_t ResultBodySize(const UrbGetCurrentFrameNumberResult&) { return 4; }
// Three 32-bit words and then the descriptors. No packet data is counted, as the result body holds
// none; three packets give 12 + 36 = 48.
uint64_t ResultBodySize(const UrbIsochTransferResult& b) { return 12 + 12 * uint64_t(b.packets.size()); }

void WriteResultBody(std::monostate&, encoding::Writer&) {}
void WriteResultBody(UrbSelectConfigurationResult& b, encoding::Writer& w) {
  b.numInterfaces = uint32_t(b.interfaceInformation.size());
  w.LE32(b.configurationHandle).LE32(b.numInterfaces);
  for (UrbInterfaceInformationResult& i : b.interfaceInformation) i.Serialize(w);
}
void WriteResultBody(UrbInterfaceInformationResult& b, encoding::Writer& w) { b.Serialize(w); }
void WriteResultBody(UrbGetCurrentFrameNumberResult& b, encoding::Writer& w) { w.LE32(b.frameNumber); }
void WriteResultBody(UrbIsochTransferResult& b, encoding::Writer& w) {
  b.numberOfPackets = uint32_t(b.packets.size());
  w.LE32(b.startFrame).LE32(b.numberOfPackets).LE32(b.errorCount);
  WritePackets(b.packets, w);
}

ParseStatus ParseResultBody(encoding::Reader&, std::monostate&, Budget&) { return ParseStatus::Ok(); }
ParseStatus ParseResultBody(encoding::Reader& r, UrbSelectConfigurationResult& b, Budget& budget) {
  if (!r.Has(8)) return ParseStatus::Incomplete();
  b.configurationHandle = r.LE32();
  b.numInterfaces = r.LE32();
  // The fixed part is the least an interface can take, so the resize below is bounded by the bytes
  // left as well as by the cap.
  USB_PARSE_STEP(CheckCount(r, b.numInterfaces, UrbInterfaceInformationResult::FIXED_SIZE, MAX_URB_INTERFACES,
                            kTooManyInterfaces));
  b.interfaceInformation.resize(b.numInterfaces);
  for (UrbInterfaceInformationResult& i : b.interfaceInformation) USB_PARSE_STEP(ParseResult(r, i, budget));
  return ParseStatus::Ok();
}
ParseStatus ParseResultBody(encoding::Reader& r, UrbInterfaceInformationResult& b, Budget& budget) {
  return ParseResult(r, b, budget);
}
ParseStatus ParseResultBody(encoding::Reader& r, UrbGetCurrentFrameNumberResult& b, Budget&) {
  if (!r.Has(4)) return ParseStatus::Incomplete();
  b.frameNumber = r.LE32();
  return ParseStatus::Ok();
}
ParseStatus ParseResultBody(encoding::Reader& r, UrbIsochTransferResult& b, Budget&) {
  if (!r.Has(12)) return ParseStatus::Incomplete();
  b.startFrame = r.LE32();
  b.numberOfPackets = r.LE32();
  b.errorCount = r.LE32();
  return ParsePackets(r, b.numberOfPackets, b.packets);
}

}  // namespace

void UrbResult::Reset(uint16_t function) {
  m_function = function;
  switch (function) {
    case Urb::SELECT_CONFIGURATION:
      m_body.emplace<UrbSelectConfigurationResult>();
      break;
    case Urb::SELECT_INTERFACE:
      m_body.emplace<UrbInterfaceInformationResult>();
      break;
    case Urb::GET_CURRENT_FRAME_NUMBER:
      m_body.emplace<UrbGetCurrentFrameNumberResult>();
      break;
    case Urb::ISOCH_TRANSFER:
      m_body.emplace<UrbIsochTransferResult>();
      break;
    // Functions without a result body of their own carry just the header with the status.
    default:
      m_body.emplace<std::monostate>();
  }
}

uint64_t UrbResult::EncodedSize() const {
  uint64_t n = HEADER_SIZE + std::visit([](const auto& b) { return ResultBodySize(b); }, m_body);
  if (n > 0xFFFF) throw InvalidPacketException(kResultTooLarge);
  return n;
}

void UrbResult::Serialize(encoding::Writer& w) {
  // As for a URB, the limits are checked before the size field changes or a byte goes out.
  uint64_t n = EncodedSize();
  RequireRoom(w, n);
  size = uint16_t(n);
  w.LE16(size).Zeros(2).LE32(status);
  std::visit([&w](auto& b) { WriteResultBody(b, w); }, m_body);
}

ParseStatus UrbResult::ParseInPlace(encoding::Reader& r) {
  // A result does not carry its function, so the one already held decides the layout and must be
  // set beforehand. Resetting with it drops the body of an earlier parse, even if the header turns
  // out to be short.
  Reset(m_function);
  if (!r.Has(HEADER_SIZE)) return ParseStatus::Incomplete();
  size = r.LE16();
  r.Skip(2);
  status = r.LE32();
  Budget budget;
  return std::visit([&](auto& b) { return ParseResultBody(r, b, budget); }, m_body);
}

bool UrbResult::operator==(const UrbResult& o) const {
  // The function counts although it is not sent: two results with equal bytes differ if they
  // answer different functions.
  return m_function == o.m_function && size == o.size && status == o.status && m_body == o.m_body;
}

}  // namespace usb
