// The kernel's USB/IP protocol as vhci_hcd speaks it over the socket of one
// virtual device: every command is a 20-byte header and a 28-byte body, all
// integers big-endian; a submit for OUT carries its data behind, an
// isochronous submit its packet descriptors after that. ParseCommand reads
// the command at the front of received bytes in place and tells a command
// still arriving from one that breaks the stream, before anything is sized
// for it; the writers serialise the program's two replies whole.
#pragma once

#include <array>
#include <cstdint>

#include "framework/encoding/inline.h"
#include "usb/protocol/parse.h"

namespace usb::usbip::protocol {

enum : uint32_t { CMD_SUBMIT = 1, CMD_UNLINK = 2, RET_SUBMIT = 3, RET_UNLINK = 4 };
enum : uint32_t { DIR_OUT = 0, DIR_IN = 1 };

constexpr uint64_t HEADER_SIZE = 20;
// Header and body: every command and reply has at least this.
constexpr uint64_t COMMAND_SIZE = 48;
constexpr uint64_t ISO_PACKET_SIZE = 16;
// The largest transfer a submit may declare, as the redirection side allows.
constexpr uint64_t MAX_TRANSFER_BUFFER_LENGTH = uint64_t(16) << 20;
constexpr uint64_t MAX_ISO_PACKETS = 1024;
// The largest command there is: a full OUT transfer and every descriptor.
constexpr uint64_t MAX_COMMAND_SIZE = COMMAND_SIZE + MAX_TRANSFER_BUFFER_LENGTH + MAX_ISO_PACKETS * ISO_PACKET_SIZE;

// Linux URB transfer flags, as the kernel passes them.
enum TRANSFER_FLAGS : uint32_t {
  URB_SHORT_NOT_OK = 0x0001,
  URB_ISO_ASAP = 0x0002,
  URB_NO_TRANSFER_DMA_MAP = 0x0004,
  URB_ZERO_PACKET = 0x0040,
  URB_NO_INTERRUPT = 0x0080,
  URB_FREE_BUFFER = 0x0100,
  URB_DIR_IN = 0x0200,
};

struct Header {
  uint32_t command = 0;
  uint32_t seqnum = 0;
  uint32_t devid = 0;
  uint32_t direction = 0;
  uint32_t ep = 0;
};

// One isochronous packet descriptor as it travels.
struct IsoPacket {
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t actualLength = 0;
  int32_t status = 0;
};

struct Submit {
  uint32_t transferFlags = 0;
  int32_t transferBufferLength = 0;
  int32_t startFrame = 0;
  int32_t numberOfPackets = 0;
  int32_t interval = 0;
  std::array<uint8_t, 8> setup = {};
  // Views of the received bytes, valid while the command is handled: the
  // OUT data, and numberOfPackets raw descriptors (IsoPacketAt reads them).
  const uint8_t* data = nullptr;
  uint64_t dataLength = 0;
  const uint8_t* isoPackets = nullptr;

  bool IsIsochronous() const { return numberOfPackets > 0; }
  IsoPacket IsoPacketAt(uint32_t i) const;
};

struct Unlink {
  uint32_t seqnum = 0;
};

struct SubmitReturn {
  int32_t status = 0;
  int32_t actualLength = 0;
  int32_t startFrame = 0;
  int32_t numberOfPackets = 0;
  int32_t errorCount = 0;
};

struct UnlinkReturn {
  int32_t status = 0;
};

struct Command {
  Header header;
  Submit submit;
  Unlink unlink;
  SubmitReturn submitReturn;
  UnlinkReturn unlinkReturn;
  // The whole command's size on the wire.
  uint64_t size = 0;
};

// The command at the front of [p, p + n). INCOMPLETE until it is whole, with
// needed set to its whole size once its first 48 bytes are there (to
// COMMAND_SIZE before); INVALID for an unknown command, a length outside 0 to
// MAX_TRANSFER_BUFFER_LENGTH, more than MAX_ISO_PACKETS descriptors, or a
// descriptor outside the transfer buffer.
usb::protocol::ParseStatus ParseCommand(const uint8_t* p, uint64_t n, Command& out, uint64_t& needed);

// The size of a RET_SUBMIT with that much data and that many descriptors.
inline uint64_t SubmitReturnSize(uint64_t dataLength, uint64_t isoPackets) {
  return COMMAND_SIZE + dataLength + isoPackets * ISO_PACKET_SIZE;
}
// Writes a RET_SUBMIT: header, reply fields, 8 zero bytes, the data, then the
// descriptors; the writer holds SubmitReturnSize bytes.
void WriteSubmitReturn(encoding::Writer& w, const Header& header, const SubmitReturn& reply, const uint8_t* data,
                       uint64_t dataLength, const IsoPacket* isoPackets = nullptr, uint64_t isoCount = 0);
// Writes a RET_UNLINK (COMMAND_SIZE bytes): header, status, 24 zero bytes.
void WriteUnlinkReturn(encoding::Writer& w, const Header& header, const UnlinkReturn& reply);

}  // namespace usb::usbip::protocol
