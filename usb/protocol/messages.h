// The USB-redirection messages other than transfers: the two handshake
// messages (no header), the 12-byte header in front of every later message,
// and the bodies of the cancel, device-text and IO-control requests and
// responses and of the device events. Little-endian, no padding but the
// fields named so. Texts live in the process locale's codeset and travel as
// UTF-8 (init request) or UTF-16 (device text). Counts and lengths from the
// peer are checked against the bytes left before anything is reserved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/descriptor.h"
#include "framework/encoding/inline.h"
#include "framework/stream/stream.h"
#include "usb/protocol/parse.h"
#include "usb/protocol/payload.h"

namespace usb {

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  bool operator==(const Version& o) const { return major == o.major && minor == o.minor; }
};

struct InitStructure {
  static constexpr Version PROTOCOL_VERSION = {1, 0};
  uint32_t id = 0;
  Version version;
  uint32_t capabilities = 0;
};

}  // namespace usb

namespace usb::protocol {

// Texts one init request may carry (each costs a string, whatever its size).
constexpr uint32_t MAX_INIT_TEXTS = 256;

class InitRequest {
 public:
  static constexpr uint32_t ID = 0xE000;

  InitRequest() = default;
  InitRequest(Version version, uint32_t capabilities, const std::vector<std::string>& texts);
  explicit InitRequest(stream::IInputStream& in) { Parse(in); }

  // 20 plus, per text, 4 and its UTF-8 length.
  uint64_t EncodedSize() const;
  void Serialize(encoding::Writer& w) const;
  void Serialize(stream::IOutputStream& out) const { SerializeTo(out, *this); }
  ParseStatus ParseInPlace(encoding::Reader& r);
  void Parse(stream::IInputStream& in);
  bool operator==(const InitRequest& o) const;

  uint32_t id = 0;
  Version version;
  uint32_t capabilities = 0;
  std::vector<std::string> texts;
};

class InitResponse {
 public:
  static constexpr uint32_t ID = 0x1E000;
  static constexpr uint64_t SIZE = 16;

  InitResponse() = default;
  InitResponse(Version version, uint32_t capabilities) : id(ID), version(version), capabilities(capabilities) {}
  explicit InitResponse(const InitStructure& s) : id(s.id), version(s.version), capabilities(s.capabilities) {}
  explicit InitResponse(stream::IInputStream& in) { Parse(in); }
  virtual ~InitResponse() = default;

  uint64_t EncodedSize() const { return SIZE; }
  void Serialize(encoding::Writer& w) const;
  void Serialize(stream::IOutputStream& out) const { SerializeTo(out, *this); }
  // The id is kept as read; the bus checks it.
  ParseStatus ParseInPlace(encoding::Reader& r);
  void Parse(stream::IInputStream& in);
  bool operator==(const InitResponse& o) const;

  uint32_t id = 0;
  Version version;
  uint32_t capabilities = 0;
};

struct Header {
  static constexpr uint32_t CANCEL_REQUEST = 1;
  static constexpr uint32_t IO_CONTROL = 2;
  static constexpr uint32_t QUERY_DEVICE_TEXT = 3;
  static constexpr uint32_t TRANSFER_REQUEST = 4;
  static constexpr uint32_t RETRACT_DEVICE = 5;
  static constexpr uint32_t IO_CONTROL_RSP = 0x10002;
  static constexpr uint32_t QUERY_DEVICE_TEXT_RSP = 0x10003;
  static constexpr uint32_t TRANSFER_RSP = 0x10004;
  static constexpr uint32_t RETRACT_DEVICE_EVENT = 0x20001;
  static constexpr uint32_t ADD_DEVICE_EVENT = 0x20002;
  static constexpr uint64_t SIZE = 12;

  // The header in front of a body of that size; a body its 32-bit length
  // cannot give raises InvalidPacketException.
  static Header ForBody(uint32_t messageId, uint32_t functionId, uint64_t bodySize);

  uint64_t EncodedSize() const { return SIZE; }
  void Serialize(encoding::Writer& w) const;
  void Serialize(stream::IOutputStream& out) const { SerializeTo(out, *this); }
  ParseStatus ParseInPlace(encoding::Reader& r);
  void Parse(stream::IInputStream& in);
  bool operator==(const Header& o) const;

  uint32_t messageId = 0;
  uint32_t functionId = 0;
  uint32_t dataLength = 0;  // body bytes after the header
};

// A whole message, header and body, in place: what a sender writes once.
template <class M>
void SerializeMessage(encoding::Writer& w, uint32_t messageId, uint32_t functionId, M& body) {
  Header header = Header::ForBody(messageId, functionId, body.EncodedSize());
  RequireRoom(w, Header::SIZE + header.dataLength);
  header.Serialize(w);
  body.Serialize(w);
}

struct CancelRequest {
  static constexpr uint64_t SIZE = 4;

  uint64_t EncodedSize() const { return SIZE; }
  void Serialize(encoding::Writer& w) const;
  void Serialize(stream::IOutputStream& out) const { SerializeTo(out, *this); }
  ParseStatus ParseInPlace(encoding::Reader& r);
  void Parse(stream::IInputStream& in);
  bool operator==(const CancelRequest& o) const { return requestId == o.requestId; }

  uint32_t requestId = 0;  // of the URB to cancel
};

class QueryDeviceTextRequest {
 public:
  static constexpr uint32_t DESCRIPTION = 0;
  static constexpr uint32_t LOCATION_INFORMATION = 1;
  static constexpr uint64_t SIZE = 8;

  QueryDeviceTextRequest() = default;
  QueryDeviceTextRequest(uint32_t textType, uint32_t localeId) : textType(textType), localeId(localeId) {}
  explicit QueryDeviceTextRequest(stream::IInputStream& in) { Parse(in); }

  uint64_t EncodedSize() const { return SIZE; }
  void Serialize(encoding::Writer& w) const;
  void Serialize(stream::IOutputStream& out) const { SerializeTo(out, *this); }
  ParseStatus ParseInPlace(encoding::Reader& r);
  void Parse(stream::IInputStream& in);
  bool operator==(const QueryDeviceTextRequest& o) const;

  uint32_t textType = 0;
  uint32_t localeId = 0;
};

class QueryDeviceTextResponse {
 public:
  QueryDeviceTextResponse() = default;
  QueryDeviceTextResponse(uint32_t hResult, const std::string& text) : hResult(hResult), text(text) {}
  explicit QueryDeviceTextResponse(stream::IInputStream& in) { Parse(in); }
  virtual ~QueryDeviceTextResponse() = default;

  // 10 plus two bytes per UTF-16 unit of the text.
  uint64_t EncodedSize() const;
  void Serialize(encoding::Writer& w) const;
  void Serialize(stream::IOutputStream& out) const { SerializeTo(out, *this); }
  ParseStatus ParseInPlace(encoding::Reader& r);
  void Parse(stream::IInputStream& in);
  bool operator==(const QueryDeviceTextResponse& o) const;

  uint32_t hResult = 0;
  std::string text;  // in the locale's codeset; empty when a conversion failed
};

class IOControlRequest {
 public:
  static constexpr uint32_t INTERNAL_USB_RESET_PORT = 0x00220007;
  static constexpr uint32_t INTERNAL_USB_GET_PORT_STATUS = 0x00220013;
  static constexpr uint32_t INTERNAL_USB_GET_HUB_COUNT = 0x0022001B;
  static constexpr uint32_t INTERNAL_USB_CYCLE_PORT = 0x0022001F;
  static constexpr uint32_t INTERNAL_USB_GET_HUB_NAME = 0x00220020;
  static constexpr uint32_t INTERNAL_USB_GET_BUS_INFO = 0x00220420;
  static constexpr uint32_t INTERNAL_USB_GET_CONTROLLER_NAME = 0x00220424;
  static constexpr uint32_t QUERY_BUS_TIME = 0x00224000;

  IOControlRequest() : input(Payload::View(nullptr, 0)) {}
  IOControlRequest(uint32_t ioControlCode, Payload input, uint32_t outputBufferSize, uint32_t requestId);
  explicit IOControlRequest(stream::IInputStream& in) : IOControlRequest() { Parse(in); }

  uint64_t EncodedSize() const { return 16 + input.Size(); }
  void Serialize(encoding::Writer& w) const;
  void Serialize(stream::IOutputStream& out) const { SerializeTo(out, *this); }
  // Validates what it read; the input views the reader's memory.
  ParseStatus ParseInPlace(encoding::Reader& r);
  // The input is owned afterwards.
  void Parse(stream::IInputStream& in);
  bool operator==(const IOControlRequest& o) const;

  // The rule of the code that fails, or nullptr.
  const char* ValidationError() const;
  // Raises InvalidPacketException with that rule.
  void Validate() const;

  uint32_t ioControlCode = 0;
  Payload input;  // always present, possibly empty
  uint32_t outputBufferSize = 0;
  uint32_t requestId = 0;
};

class IOControlResponse {
 public:
  static constexpr uint32_t HRESULT_INSUFFICIENT_BUFFER = 0x8007000E;

  IOControlResponse() = default;
  // hResult 0, no output; not validated.
  explicit IOControlResponse(uint32_t requestId) : requestId(requestId) {}
  // The validated forms; outputBufferSize is the output's size where one is given.
  IOControlResponse(uint32_t requestId, Payload output);
  IOControlResponse(uint32_t requestId, uint32_t hResult, uint32_t outputBufferSize);
  IOControlResponse(uint32_t requestId, uint32_t hResult, Payload output);
  explicit IOControlResponse(stream::IInputStream& in) { Parse(in); }

  uint64_t EncodedSize() const;
  // Writes the output exactly when a parser reads it back (hResult 0 and a
  // non-zero outputBufferSize), so what serialises parses back equal; a value
  // that then holds no output of outputBufferSize bytes raises
  // InvalidPacketException instead of sending bytes that cannot parse.
  void Serialize(encoding::Writer& w) const;
  void Serialize(stream::IOutputStream& out) const { SerializeTo(out, *this); }
  ParseStatus ParseInPlace(encoding::Reader& r);
  void Parse(stream::IInputStream& in);
  bool operator==(const IOControlResponse& o) const;

  const char* OutputBufferSizeError() const;
  void ValidateOutputBufferSize() const;
  // Against the code of the request it answers.
  void Validate(uint32_t ioControlCode) const;

  uint32_t requestId = 0;
  uint32_t hResult = 0;
  uint32_t outputBufferSize = 0;
  Payload output;  // only with hResult 0 and a non-zero outputBufferSize

 private:
  void TakeOutput(Payload output);
};

// The 11-byte wire form of a device descriptor, as both device events carry it.
struct Descriptor {
  static constexpr uint64_t SIZE = 11;
  static void Serialize(const device::USBDescriptor& d, encoding::Writer& w);
  static ParseStatus ParseInPlace(encoding::Reader& r, device::USBDescriptor& d);
};

class DeviceEvent {
 public:
  DeviceEvent() = default;
  explicit DeviceEvent(const device::USBDescriptor& d) : descriptor(d) {}
  virtual ~DeviceEvent() = default;

  uint64_t EncodedSize() const { return Descriptor::SIZE; }
  void Serialize(encoding::Writer& w) const;
  void Serialize(stream::IOutputStream& out) const { SerializeTo(out, *this); }
  ParseStatus ParseInPlace(encoding::Reader& r) { return Descriptor::ParseInPlace(r, descriptor); }
  void Parse(stream::IInputStream& in);
  // The descriptors' fields, not their type codes.
  bool operator==(const DeviceEvent& o) const { return descriptor.SameDevice(o.descriptor); }

  device::USBDescriptor descriptor;
};

class AddDeviceEvent : public DeviceEvent {
 public:
  using DeviceEvent::DeviceEvent;
  AddDeviceEvent() = default;
  explicit AddDeviceEvent(stream::IInputStream& in) { Parse(in); }
};

class RetractDeviceEvent : public DeviceEvent {
 public:
  using DeviceEvent::DeviceEvent;
  RetractDeviceEvent() = default;
  explicit RetractDeviceEvent(stream::IInputStream& in) { Parse(in); }
};

}  // namespace usb::protocol
