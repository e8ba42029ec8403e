// USB request blocks: one operation on a redirected device (a transfer, a
// configuration or interface selection, a descriptor, feature or status
// request), and the result that answers it. The body is held inline by
// function (no allocation for the transfers that make up the traffic), and
// its wire form is fixed by the function alone: the request's function for a
// result, never anything in the result. Serialising computes every size,
// length and count, stores them back into the value and refuses values whose
// sizes do not fit their 16-bit fields. Counts from the peer are bounded by
// the bytes left and by per-message caps before anything is reserved.
#pragma once

#include <array>
#include <cstdint>
#include <tuple>
#include <variant>
#include <vector>

#include "framework/encoding/inline.h"
#include "usb/protocol/parse.h"
#include "usb/protocol/payload.h"

namespace usb {

// What one URB or result may make us hold beyond its own bytes.
constexpr uint32_t MAX_URB_INTERFACES = 255;
constexpr uint32_t MAX_URB_PIPES_PER_INTERFACE = 255;  // received or padded
constexpr uint32_t MAX_URB_PIPES = 4096;
constexpr uint32_t MAX_URB_DESCRIPTORS = 1024;
constexpr uint32_t MAX_ISO_PACKETS = 1024;

// Field-wise equality for the plain records below (each lists its fields in Tie()).
template <class T>
auto operator==(const T& a, const T& b) -> decltype(a.Tie() == b.Tie()) {
  return a.Tie() == b.Tie();
}
template <class T>
auto operator!=(const T& a, const T& b) -> decltype(a.Tie() != b.Tie()) {
  return a.Tie() != b.Tie();
}

typedef std::array<uint8_t, 8> SetupPacket;

struct UrbPipeInformation {
  uint16_t maximumPacketSize = 0;
  uint32_t maximumTransferSize = 0;
  uint32_t pipeFlags = 0;
  auto Tie() const { return std::tie(maximumPacketSize, maximumTransferSize, pipeFlags); }
};

struct UrbInterfaceInformation {
  uint16_t length = 0;  // 12 + 12 per pipe, computed when written
  uint16_t numberOfPipesExpected = 0;
  uint8_t interfaceNumber = 0;
  uint8_t alternateSetting = 0;
  uint32_t numberOfPipes = 0;  // as received; written as the list's size
  std::vector<UrbPipeInformation> urbPipeInformation;
  auto Tie() const {
    return std::tie(length, numberOfPipesExpected, interfaceNumber, alternateSetting, numberOfPipes,
                    urbPipeInformation);
  }
};

// A descriptor of a configuration: its size on the wire follows from its
// type alone; the fields after length and type are kept as the type lays
// them out.
struct UrbDescriptor {
  static constexpr uint8_t DEVICE = 1;
  static constexpr uint8_t CONFIGURATION = 2;
  static constexpr uint8_t STRING = 3;
  static constexpr uint8_t INTERFACE = 4;
  static constexpr uint8_t ENDPOINT = 5;

  // 9, 2, 9, 7 for types 2 to 5; 2 for any other type.
  static uint8_t SizeOfType(uint8_t type);
  uint8_t Size() const { return SizeOfType(descriptorType); }

  static UrbDescriptor Configuration(uint16_t totalLength, uint8_t numInterfaces, uint8_t configurationValue,
                                     uint8_t configurationIndex, uint8_t attributes, uint8_t maxPower);
  static UrbDescriptor Interface(uint8_t interfaceNumber, uint8_t alternateSetting, uint8_t numEndpoints,
                                 uint8_t interfaceClass, uint8_t interfaceSubClass, uint8_t interfaceProtocol,
                                 uint8_t interfaceIndex);
  static UrbDescriptor Endpoint(uint8_t endpointAddress, uint8_t attributes, uint16_t maxPacketSize, uint8_t interval);
  static UrbDescriptor OfType(uint8_t type);

  // The 16-bit field after length and type, whatever the type: the total
  // length when this is the configuration descriptor.
  uint16_t TotalLength() const { return encoding::LoadLE16(fields.data()); }
  void SetTotalLength(uint16_t v) { encoding::StoreLE16(fields.data(), v); }
  // Endpoint descriptors.
  uint16_t MaxPacketSize() const { return encoding::LoadLE16(fields.data() + 2); }

  uint8_t length = 0;  // kept as read; written as Size()
  uint8_t descriptorType = 0;
  std::array<uint8_t, 7> fields = {};
  auto Tie() const { return std::tie(length, descriptorType, fields); }
};

struct UrbSelectConfiguration {
  bool configurationDescriptorIsValid = false;
  uint32_t numInterfaces = 0;
  std::vector<UrbInterfaceInformation> interfaceInformation;
  std::vector<UrbDescriptor> descriptors;  // on the wire only when valid
  auto Tie() const {
    return std::tie(configurationDescriptorIsValid, numInterfaces, interfaceInformation, descriptors);
  }
};

struct UrbSelectInterface {
  uint32_t configurationHandle = 0;
  UrbInterfaceInformation interfaceInformation;
  auto Tie() const { return std::tie(configurationHandle, interfaceInformation); }
};

struct UrbPipeRequest {
  uint32_t pipeHandle = 0;
  auto Tie() const { return std::tie(pipeHandle); }
};

struct UrbControlTransfer {
  uint32_t pipeHandle = 0;
  uint32_t transferFlags = 0;
  SetupPacket setupPacket = {};
  auto Tie() const { return std::tie(pipeHandle, transferFlags, setupPacket); }
};

struct UrbBulkOrInterruptTransfer {
  uint32_t pipeHandle = 0;
  uint32_t transferFlags = 0;
  auto Tie() const { return std::tie(pipeHandle, transferFlags); }
};

struct UsbdIsoPacketDescriptor {
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t status = 0;
  auto Tie() const { return std::tie(offset, length, status); }
};

struct UrbIsochTransfer {
  uint32_t pipeHandle = 0;
  uint32_t transferFlags = 0;
  uint32_t startFrame = 0;
  uint32_t numberOfPackets = 0;  // written as the number of packets
  uint32_t errorCount = 0;
  std::vector<UsbdIsoPacketDescriptor> packets;
  std::vector<Payload> packetData;  // one per packet, of the packet's length
  auto Tie() const {
    return std::tie(pipeHandle, transferFlags, startFrame, numberOfPackets, errorCount, packets, packetData);
  }
};

struct UrbControlDescriptorRequest {
  uint8_t index = 0;
  uint8_t descriptorType = 0;
  uint16_t languageId = 0;
  auto Tie() const { return std::tie(index, descriptorType, languageId); }
};

struct UrbControlFeatureRequest {
  uint16_t featureSelector = 0;
  uint16_t index = 0;
  auto Tie() const { return std::tie(featureSelector, index); }
};

struct UrbControlGetStatusRequest {
  uint16_t index = 0;  // the interface number for get-interface
  auto Tie() const { return std::tie(index); }
};

struct UrbControlVendorClassRequest {
  uint32_t transferFlags = 0;
  uint8_t requestReservedBits = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  auto Tie() const { return std::tie(transferFlags, requestReservedBits, request, value, index); }
};

struct UrbOsFeatureDescriptorRequest {
  uint8_t recipient = 0;
  uint8_t interfaceNumber = 0;
  uint8_t msPageIndex = 0;
  uint16_t msFeatureDescriptorIndex = 0;
  std::array<uint8_t, 3> further = {};  // carried unchanged
  auto Tie() const { return std::tie(recipient, interfaceNumber, msPageIndex, msFeatureDescriptorIndex, further); }
};

struct UrbControlTransferEx {
  uint32_t pipeHandle = 0;
  uint32_t transferFlags = 0;
  uint32_t timeout = 0;
  SetupPacket setupPacket = {};
  auto Tie() const { return std::tie(pipeHandle, transferFlags, timeout, setupPacket); }
};

class Urb {
 public:
  // URB functions, numbered as the USB driver interface numbers them.
  enum : uint16_t {
    SELECT_CONFIGURATION = 0,
    SELECT_INTERFACE = 1,
    ABORT_PIPE = 2,
    TAKE_FRAME_LENGTH_CONTROL = 3,
    RELEASE_FRAME_LENGTH_CONTROL = 4,
    GET_FRAME_LENGTH = 5,
    SET_FRAME_LENGTH = 6,
    GET_CURRENT_FRAME_NUMBER = 7,
    CONTROL_TRANSFER = 8,
    BULK_OR_INTERRUPT_TRANSFER = 9,
    ISOCH_TRANSFER = 10,
    GET_DESCRIPTOR_FROM_DEVICE = 11,
    SET_DESCRIPTOR_TO_DEVICE = 12,
    SET_FEATURE_TO_DEVICE = 13,
    SET_FEATURE_TO_INTERFACE = 14,
    SET_FEATURE_TO_ENDPOINT = 15,
    CLEAR_FEATURE_TO_DEVICE = 16,
    CLEAR_FEATURE_TO_INTERFACE = 17,
    CLEAR_FEATURE_TO_ENDPOINT = 18,
    GET_STATUS_FROM_DEVICE = 19,
    GET_STATUS_FROM_INTERFACE = 20,
    GET_STATUS_FROM_ENDPOINT = 21,
    RESERVED_0X0016 = 22,
    VENDOR_DEVICE = 23,
    VENDOR_INTERFACE = 24,
    VENDOR_ENDPOINT = 25,
    CLASS_DEVICE = 26,
    CLASS_INTERFACE = 27,
    CLASS_ENDPOINT = 28,
    RESERVE_0X001D = 29,
    SYNC_RESET_PIPE_AND_CLEAR_STALL = 30,
    CLASS_OTHER = 31,
    VENDOR_OTHER = 32,
    GET_STATUS_FROM_OTHER = 33,
    CLEAR_FEATURE_TO_OTHER = 34,
    SET_FEATURE_TO_OTHER = 35,
    GET_DESCRIPTOR_FROM_ENDPOINT = 36,
    SET_DESCRIPTOR_TO_ENDPOINT = 37,
    GET_CONFIGURATION = 38,
    GET_INTERFACE = 39,
    GET_DESCRIPTOR_FROM_INTERFACE = 40,
    SET_DESCRIPTOR_TO_INTERFACE = 41,
    OS_FEATURE_DESCRIPTOR_REQUEST = 42,
    SYNC_RESET_PIPE = 48,
    SYNC_CLEAR_STALL = 49,
    CONTROL_TRANSFER_EX = 50,
  };
  static constexpr uint64_t HEADER_SIZE = 8;
  // The request id shares its word with the no-acknowledgement bit.
  static constexpr uint32_t REQUEST_ID_MASK = 0x7FFFFFFF;
  static constexpr uint32_t NO_ACK = 0x80000000;

  typedef std::variant<std::monostate, UrbSelectConfiguration, UrbSelectInterface, UrbPipeRequest, UrbControlTransfer,
                       UrbBulkOrInterruptTransfer, UrbIsochTransfer, UrbControlDescriptorRequest,
                       UrbControlFeatureRequest, UrbControlGetStatusRequest, UrbControlVendorClassRequest,
                       UrbOsFeatureDescriptorRequest, UrbControlTransferEx>
      Body;

  // The function's body, fields 0 and lists empty; none above 50 or for a
  // function without one.
  explicit Urb(uint16_t function = SELECT_CONFIGURATION) { Reset(function); }
  void Reset(uint16_t function);

  uint16_t Function() const { return m_function; }
  // The body as T, or nullptr when the function's body is another or none.
  template <class T>
  T* GetBody() {
    return std::get_if<T>(&m_body);
  }
  template <class T>
  const T* GetBody() const {
    return std::get_if<T>(&m_body);
  }
  bool HasBody() const { return m_body.index() != 0; }

  // Header and body; raises InvalidPacketException for the size limits.
  uint64_t EncodedSize() const;
  // Stores the computed size, lengths and counts, then writes; raises
  // stream::IncompleteWriteException when the writer lacks the room.
  void Serialize(encoding::Writer& w);
  // Replaces the URB (function included); packet data views the reader's memory.
  protocol::ParseStatus ParseInPlace(encoding::Reader& r);
  // Packet data owned, so the URB outlives the memory it was parsed from.
  void OwnPayloads();
  bool operator==(const Urb& o) const;
  bool operator!=(const Urb& o) const { return !(*this == o); }

  uint16_t size = 0;  // kept as read; computed when written
  uint32_t requestId = 0;
  bool noAck = false;

 private:
  uint16_t m_function = SELECT_CONFIGURATION;
  Body m_body;
};

struct UrbPipeInformationResult {
  uint16_t maximumPacketSize = 0;
  uint8_t endpointAddress = 0;
  uint8_t interval = 0;
  uint32_t pipeType = 0;
  uint32_t pipeHandle = 0;
  uint32_t maximumTransferSize = 0;
  uint32_t pipeFlags = 0;
  auto Tie() const {
    return std::tie(maximumPacketSize, endpointAddress, interval, pipeType, pipeHandle, maximumTransferSize, pipeFlags);
  }
};

struct UrbInterfaceInformationResult {
  static constexpr uint64_t FIXED_SIZE = 16;
  // 16 + 20 per pipe; raises InvalidPacketException above 0xFFFF.
  uint64_t EncodedSize() const;
  // Stores length and count, then writes.
  void Serialize(encoding::Writer& w);
  protocol::ParseStatus ParseInPlace(encoding::Reader& r);

  uint16_t length = 0;
  uint8_t interfaceNumber = 0;
  uint8_t alternateSetting = 0;
  uint8_t interfaceClass = 0;
  uint8_t interfaceSubClass = 0;
  uint8_t interfaceProtocol = 0;
  uint32_t interfaceHandle = 0;
  uint32_t numberOfPipes = 0;
  std::vector<UrbPipeInformationResult> urbPipeInformation;
  auto Tie() const {
    return std::tie(length, interfaceNumber, alternateSetting, interfaceClass, interfaceSubClass, interfaceProtocol,
                    interfaceHandle, numberOfPipes, urbPipeInformation);
  }
};

struct UrbSelectConfigurationResult {
  uint32_t configurationHandle = 0;
  uint32_t numInterfaces = 0;
  std::vector<UrbInterfaceInformationResult> interfaceInformation;
  auto Tie() const { return std::tie(configurationHandle, numInterfaces, interfaceInformation); }
};

struct UrbGetCurrentFrameNumberResult {
  uint32_t frameNumber = 0;
  auto Tie() const { return std::tie(frameNumber); }
};

struct UrbIsochTransferResult {
  uint32_t startFrame = 0;
  uint32_t numberOfPackets = 0;
  uint32_t errorCount = 0;
  std::vector<UsbdIsoPacketDescriptor> packets;
  auto Tie() const { return std::tie(startFrame, numberOfPackets, errorCount, packets); }
};

class UrbResult {
 public:
  static constexpr uint64_t HEADER_SIZE = 8;

  typedef std::variant<std::monostate, UrbSelectConfigurationResult, UrbInterfaceInformationResult,
                       UrbGetCurrentFrameNumberResult, UrbIsochTransferResult>
      Body;

  // The result of a request of that function, with its empty body.
  explicit UrbResult(uint16_t function = Urb::BULK_OR_INTERRUPT_TRANSFER) { Reset(function); }
  void Reset(uint16_t function);
  // Frees the body's lists (back to the function's empty body).
  void Terminate() { Reset(m_function); }

  uint16_t Function() const { return m_function; }
  template <class T>
  T* GetBody() {
    return std::get_if<T>(&m_body);
  }
  template <class T>
  const T* GetBody() const {
    return std::get_if<T>(&m_body);
  }

  // Header and body; raises InvalidPacketException for the size limits.
  uint64_t EncodedSize() const;
  // Stores the computed size, lengths and counts, then writes.
  void Serialize(encoding::Writer& w);
  // Header and the body of this result's function.
  protocol::ParseStatus ParseInPlace(encoding::Reader& r);
  bool operator==(const UrbResult& o) const;
  bool operator!=(const UrbResult& o) const { return !(*this == o); }

  uint16_t size = 0;  // kept as read; computed when written
  uint32_t status = 0;

 private:
  uint16_t m_function = Urb::BULK_OR_INTERRUPT_TRANSFER;
  Body m_body;
};

}  // namespace usb
