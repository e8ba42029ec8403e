/*
 * Converts between big-endian wire bytes and the command structs. ParseCommand decides in stages,
 * at 20 bytes, at 48 and at the full size, and refuses bad lengths before it asks for the bytes
 * they announce. A parsed submit holds pointers into the input instead of copies, so it lives no
 * longer than that input. The two writers check the room for the whole reply first and then emit
 * it in wire order.
 */
#include "usb/usbip/protocol/protocol.h"

#include <cstring>

namespace usb::usbip::protocol {

using usb::protocol::ParseStatus;

// Does no bounds check: the caller keeps i below numberOfPackets. Descriptor 2 starts at byte 32
// of isoPackets.
IsoPacket Submit::IsoPacketAt(uint32_t i) const {
  const uint8_t* p = isoPackets + uint64_t(i) * ISO_PACKET_SIZE;
  IsoPacket d;
  d.offset = encoding::LoadBE32(p);
  d.length = encoding::LoadBE32(p + 4);
  d.actualLength = encoding::LoadBE32(p + 8);
  d.status = int32_t(encoding::LoadBE32(p + 12));
  return d;
}

ParseStatus ParseCommand(const uint8_t* p, uint64_t n, Command& out, uint64_t& needed) {
  needed = COMMAND_SIZE;
  if (n < HEADER_SIZE) return ParseStatus::Incomplete();
  encoding::Reader r(p, n);
  Header& h = out.header;
  h.command = r.BE32();
  h.seqnum = r.BE32();
  h.devid = r.BE32();
  h.direction = r.BE32();
  h.ep = r.BE32();
  // An unknown command has no known length: nothing after it can be found.
  if (h.command < CMD_SUBMIT || h.command > RET_UNLINK) return ParseStatus::Invalid("unknown command");
  // The header is filled by now, but the 28 body bytes may still be on their way.
  if (!r.Has(COMMAND_SIZE - HEADER_SIZE)) return ParseStatus::Incomplete();
  out.size = COMMAND_SIZE;

  switch (h.command) {
    case CMD_SUBMIT: {
      Submit& s = out.submit;
      s.transferFlags = r.BE32();
      // Read as signed, so 0xFFFFFFFF becomes -1 and is refused below instead of passing as a huge
      // length.
      s.transferBufferLength = int32_t(r.BE32());
      s.startFrame = int32_t(r.BE32());
      s.numberOfPackets = int32_t(r.BE32());
      s.interval = int32_t(r.BE32());
      memcpy(s.setup.data(), r.Bytes(8), 8);
      // Checked before sizing, because the direction decides whether data follows the body.
      if (h.direction != DIR_OUT && h.direction != DIR_IN) return ParseStatus::Invalid("direction neither in nor out");
      if (s.transferBufferLength < 0 || uint64_t(s.transferBufferLength) > MAX_TRANSFER_BUFFER_LENGTH)
        return ParseStatus::Invalid("transfer buffer length out of range");
      // Zero and negative counts pass and mean a transfer that is not isochronous, with no
      // descriptors behind it.
      if (s.numberOfPackets > 0 && uint64_t(s.numberOfPackets) > MAX_ISO_PACKETS)
        return ParseStatus::Invalid("too many isochronous packets");
      s.dataLength = h.direction == DIR_OUT ? uint64_t(s.transferBufferLength) : 0;
      const uint64_t packets = s.IsIsochronous() ? uint64_t(s.numberOfPackets) : 0;
      // An OUT of 3072 bytes with 3 descriptors takes 48 + 3072 + 48 = 3168 bytes. An IN of the
      // same length carries no data here and takes 96.
      out.size = COMMAND_SIZE + s.dataLength + packets * ISO_PACKET_SIZE;
      needed = out.size;
      if (n < out.size) return ParseStatus::Incomplete();
      s.data = s.dataLength ? p + COMMAND_SIZE : nullptr;
      s.isoPackets = packets ? p + COMMAND_SIZE + s.dataLength : nullptr;
      for (uint32_t i = 0; i < packets; ++i) {
        IsoPacket d = s.IsoPacketAt(i);
        // Added in 64 bits: offset 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in 32 bits and
        // pass.
        if (uint64_t(d.offset) + d.length > uint64_t(s.transferBufferLength))
          return ParseStatus::Invalid("isochronous packet outside the transfer buffer");
      }
      break;
    }
    case CMD_UNLINK:
      out.unlink.seqnum = r.BE32();
      break;
    case RET_SUBMIT: {
      SubmitReturn& s = out.submitReturn;
      s.status = int32_t(r.BE32());
      s.actualLength = int32_t(r.BE32());
      s.startFrame = int32_t(r.BE32());
      s.numberOfPackets = int32_t(r.BE32());
      s.errorCount = int32_t(r.BE32());
      break;
    }
    case RET_UNLINK:
      out.unlinkReturn.status = int32_t(r.BE32());
      break;
  }
  return ParseStatus::Ok();
}

namespace {

// The command is a parameter of its own; the one inside the header is ignored, so callers can
// leave it unset.
void WriteHeader(encoding::Writer& w, uint32_t command, const Header& h) {
  w.BE32(command).BE32(h.seqnum).BE32(h.devid).BE32(h.direction).BE32(h.ep);
}

}  // namespace

void WriteSubmitReturn(encoding::Writer& w, const Header& header, const SubmitReturn& reply, const uint8_t* data,
                       uint64_t dataLength, const IsoPacket* isoPackets, uint64_t isoCount) {
  QEL_ASSERT_MSG(w.Fits(SubmitReturnSize(dataLength, isoCount)), "w.Fits(SubmitReturnSize(dataLength, isoCount))");
  WriteHeader(w, RET_SUBMIT, header);
  w.BE32(uint32_t(reply.status))
      .BE32(uint32_t(reply.actualLength))
      .BE32(uint32_t(reply.startFrame))
      .BE32(uint32_t(reply.numberOfPackets))
      .BE32(uint32_t(reply.errorCount))
      .Zeros(8)
      .Bytes(data, dataLength);
  for (uint64_t i = 0; i < isoCount; ++i) {
    const IsoPacket& d = isoPackets[i];
    w.BE32(d.offset).BE32(d.length).BE32(d.actualLength).BE32(uint32_t(d.status));
  }
}

void WriteUnlinkReturn(encoding::Writer& w, const Header& header, const UnlinkReturn& reply) {
  QEL_ASSERT_MSG(w.Fits(COMMAND_SIZE), "w.Fits(COMMAND_SIZE)");
  WriteHeader(w, RET_UNLINK, header);
  // 20 header bytes, 4 of status and 24 zeros make up the fixed 48.
  w.BE32(uint32_t(reply.status)).Zeros(24);
}

}  // namespace usb::usbip::protocol
