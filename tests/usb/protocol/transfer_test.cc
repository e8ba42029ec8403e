// Transfer requests and responses against golden bytes from golden.py: the
// direction bit, wanted lengths against data, output only with success on IN,
// the result read by the request's function, and the size limits.
#include <gtest/gtest.h>

#include "tests/usb/protocol/golden.h"
#include "usb/protocol/messages.h"
#include "usb/protocol/transfer.h"

namespace {

using namespace usb::protocol;
using usb::Payload;
using usb::Urb;
using usb::UrbResult;
using usbtest::Bytes;
using usbtest::Case;

const uint8_t kDescriptor[18] = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x0d,
                                 0x0c, 0x01, 0x00, 0x01, 0x00, 0x01, 0x02, 0x03, 0x01};

Urb ControlUrb() {
  Urb u(Urb::CONTROL_TRANSFER);
  u.requestId = 5;
  u.GetBody<usb::UrbControlTransfer>()->transferFlags = 8;
  u.GetBody<usb::UrbControlTransfer>()->setupPacket = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
  return u;
}

Urb BulkUrb() {
  Urb u(Urb::BULK_OR_INTERRUPT_TRANSFER);
  u.requestId = 6;
  *u.GetBody<usb::UrbBulkOrInterruptTransfer>() = {0x02, 2};
  return u;
}

UrbResult Result(uint16_t function, uint32_t status = 0) {
  UrbResult r(function);
  r.status = status;
  return r;
}

// Responses parse with the request's direction and function.
std::function<void(TransferResponse&, stream::IInputStream&)> For(uint8_t direction, uint16_t function) {
  return [direction, function](TransferResponse& m, stream::IInputStream& in) {
    m = TransferResponse(in, direction, function);
  };
}

TEST(UsbTransfer, RequestsAndResponsesMatchGoldenBytesBothWays) {
  UrbResult frame = Result(Urb::GET_CURRENT_FRAME_NUMBER);
  frame.GetBody<usb::UrbGetCurrentFrameNumberResult>()->frameNumber = 77;
  usbtest::CheckGolden({
      Case("transfer_control_in", TransferRequest(ControlUrb(), 18)),
      Case("transfer_bulk_out", TransferRequest(BulkUrb(), Payload::View("hello", 5))),
      Case("response_control_in", TransferResponse(5, Result(Urb::CONTROL_TRANSFER), 0, Payload::View(kDescriptor, 18)),
           For(TransferRequest::IN, Urb::CONTROL_TRANSFER)),
      Case("response_in_failed",
           TransferResponse(TransferRequest::IN, 5, Result(Urb::CONTROL_TRANSFER, 0xC0000004), 0x80070057, 18,
                            Payload()),
           For(TransferRequest::IN, Urb::CONTROL_TRANSFER)),
      Case("response_out",
           TransferResponse(TransferRequest::OUT, 6, Result(Urb::BULK_OR_INTERRUPT_TRANSFER), 0, 5, Payload()),
           For(TransferRequest::OUT, Urb::BULK_OR_INTERRUPT_TRANSFER)),
      Case("response_frame_number", TransferResponse(TransferRequest::IN, 7, frame, 0, 0, Payload()),
           For(TransferRequest::IN, Urb::GET_CURRENT_FRAME_NUMBER)),
  });
}

TEST(UsbTransfer, ControlInRequestIsOneWholeMessageWithItsHeader) {
  TransferRequest request(ControlUrb(), 18);
  Bytes wire(64, 0xEE);
  encoding::Writer w(wire.data(), wire.size());
  SerializeMessage(w, 1, Header::TRANSFER_REQUEST, request);
  wire.resize(size_t(w.Size()));
  EXPECT_EQ(usbtest::GoldenBytes("message_control_in"), wire);
  EXPECT_EQ(24, request.urb.size);
}

TEST(UsbTransfer, ParsedRequestsKeepDirectionLengthAndData) {
  const Bytes& in = usbtest::GoldenBytes("transfer_control_in");
  encoding::LEDecodingBufferStream inStream(buffer::Buffer(in.data(), in.size()));
  TransferRequest control(inStream);
  EXPECT_TRUE(control.IsIn());
  EXPECT_EQ(18u, control.BufferLength());
  EXPECT_FALSE(control.data.IsPresent());

  const Bytes& out = usbtest::GoldenBytes("transfer_bulk_out");
  encoding::LEDecodingBufferStream outStream(buffer::Buffer(out.data(), out.size()));
  TransferRequest bulk(outStream);
  EXPECT_FALSE(bulk.IsIn());
  EXPECT_EQ(Urb::BULK_OR_INTERRUPT_TRANSFER, bulk.urb.Function());
  ASSERT_EQ(5u, bulk.data.Size());
  EXPECT_FALSE(bulk.data.IsView());
  EXPECT_EQ(0, memcmp("hello", bulk.data.Data(), 5));
  bulk.DeleteBuffer();
  EXPECT_FALSE(bulk.data.IsPresent());
}

// Output travels only with success on an IN transfer, and the result's
// length field is never what the parser goes by.
TEST(UsbTransfer, ResponsesReadOutputOnlyWithSuccessOnIn) {
  struct Case {
    const char* name;
    const char* golden;
    uint8_t direction;
    bool output;
  } cases[] = {
      {"IN success", "response_control_in", TransferRequest::IN, true},
      {"IN failure", "response_in_failed", TransferRequest::IN, false},
      {"OUT success with a size", "response_out", TransferRequest::OUT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes wire = usbtest::GoldenBytes(c.golden);
    encoding::LEDecodingBufferStream in(buffer::Buffer(wire.data(), wire.size()));
    TransferResponse rsp(in, c.direction, Urb::CONTROL_TRANSFER);
    EXPECT_EQ(c.output, rsp.output.IsPresent());
    EXPECT_EQ(0u, in.Remaining());
    // A wrong result length parses the same.
    encoding::StoreLE32(wire.data() + 4, 99);
    encoding::LEDecodingBufferStream wrong(buffer::Buffer(wire.data(), wire.size()));
    EXPECT_EQ(rsp, TransferResponse(wrong, c.direction, Urb::CONTROL_TRANSFER));
  }
  // An OUT response with success never holds output, whatever it is given.
  TransferResponse out(TransferRequest::OUT, 1, Result(9), 0, Payload::View("abc", 3));
  EXPECT_EQ(3u, out.outputBufferSize);
  EXPECT_FALSE(out.output.IsPresent());
  // A success on IN that claims bytes it does not hold is not written.
  TransferResponse claims(TransferRequest::IN, 1, Result(9), 0, 4, Payload());
  EXPECT_THROW(usbtest::SerializeThroughStream(claims), InvalidPacketException);
}

TEST(UsbTransfer, SizeLimitsRefuseWithTheirReasons) {
  // Views of sizes nobody could allocate: the limits are checked before any byte is read.
  static const uint8_t one = 0;
  const uint64_t over = uint64_t(UINT32_MAX) + 1;
  struct Case {
    const char* reason;
    std::function<void()> make;
  } cases[] = {
      {"Cannot serialize Urb because the size of the Urb exceeds the maximum valid size",
       [&] {
         TransferRequest r(BulkUrb(), Payload::View(&one, over));
         r.EncodedSize();
       }},
      // The header's 32-bit length must also hold the URB in front of the data.
      {"Cannot serialize Urb because the size of the Urb exceeds the maximum valid size",
       [&] {
         TransferRequest r(BulkUrb(), Payload::View(&one, UINT32_MAX - 10));
         r.EncodedSize();
       }},
      {"Cannot create TransferResponse because the size of the TransferResponse exceeds the maximum valid size",
       [&] { TransferResponse(1, Result(9), 0, Payload::View(&one, over)); }},
      {"Cannot serialize Urb because the size of the result exceeds the maximum valid size",
       [&] {
         Urb u(Urb::SELECT_INTERFACE);
         u.GetBody<usb::UrbSelectInterface>()->interfaceInformation.urbPipeInformation.resize(
             5460);  // 12 + 12 * 5460 fits its interface, not the URB
         TransferRequest r(std::move(u), 0);
         r.EncodedSize();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    try {
      c.make();
      ADD_FAILURE() << "accepted";
    } catch (const InvalidPacketException& e) {
      EXPECT_EQ(c.reason, e.GetReason());
    }
  }
  EXPECT_THROW(Header::ForBody(1, 4, over), InvalidPacketException);
}

}  // namespace
