// Handshake, header, requests, responses and device events against golden
// bytes built independently in golden.py; the IO-control rules with their
// exact texts; texts in the locale's codeset.
#include <clocale>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/usb/protocol/golden.h"
#include "usb/protocol/messages.h"

namespace {

using namespace usb::protocol;
using usbtest::Bytes;
using usbtest::Case;

// Returns the same value on each call, so one test can serialise it and another can compare a
// parsed descriptor with it.
device::USBDescriptor SampleDevice() {
  device::USBDescriptor d;
  d.deviceClass = 9;
  d.deviceSubClass = 0;
  d.deviceProtocol = 1;
  d.vendorId = 0x1234;
  d.productId = 0x5678;
  d.usbVersion = 0x0200;
  d.further[0] = 0xAA;
  d.further[1] = 0xBB;
  return d;
}

Header MakeHeader(uint32_t messageId, uint32_t functionId, uint32_t dataLength) {
  Header h;
  h.messageId = messageId;
  h.functionId = functionId;
  h.dataLength = dataLength;
  return h;
}

// The case names are the keys under which golden.py prints its vectors; a name it does not print
// fails the test instead of being passed over.
TEST(UsbMessages, MatchGoldenBytesBothWaysAndEveryPrefixIsIncomplete) {
  CancelRequest cancel;
  cancel.requestId = 7;
  // The payload views below point into these arrays, which therefore have to stay in scope until
  // CheckGolden has run the cases.
  const uint8_t port[] = {0xde, 0xad, 0xbe, 0xef};
  const uint8_t input[] = {1, 2, 3};
  usbtest::CheckGolden({
      Case("init_empty", InitRequest(usb::InitStructure::PROTOCOL_VERSION, 0, {})),
      Case("init_one_text", InitRequest({1, 0}, 0, {"class=0x08"})),
      Case("init_two_texts", InitRequest({1, 0}, 7, {"vendor=12", ""})),
      Case("init_response", InitResponse(usb::Version{2, 3}, 4)),
      Case("header", MakeHeader(3, Header::CANCEL_REQUEST, 4)),
      Case("cancel", cancel),
      Case("text_request", QueryDeviceTextRequest(QueryDeviceTextRequest::LOCATION_INFORMATION, 0x409)),
      Case("text_response_empty", QueryDeviceTextResponse(0, "")),
      Case("text_response_hi", QueryDeviceTextResponse(0x80000001, "Hi")),
      Case("ioctl_request", IOControlRequest(IOControlRequest::INTERNAL_USB_GET_PORT_STATUS, usb::Payload(), 4, 9)),
      // Not a valid request (the code wants no input), so it is built here and
      // its bytes parsed only for their prefixes below.
      Case("ioctl_response_output", IOControlResponse(5, usb::Payload::View(port, 4))),
      Case("ioctl_response_insufficient", IOControlResponse(5, IOControlResponse::HRESULT_INSUFFICIENT_BUFFER, 16)),
      Case("ioctl_response_failed", IOControlResponse(6, 0xC0000001, 0)),
      Case("add_device", AddDeviceEvent(SampleDevice())),
  });
  // Compared in one direction only. The hub name code demands an empty input, so parsing these
  // bytes back would raise InvalidPacketException instead of returning the value.
  IOControlRequest withInput(IOControlRequest::INTERNAL_USB_GET_HUB_NAME, usb::Payload::View(input, 3), 0, 10);
  EXPECT_EQ(usbtest::GoldenBytes("ioctl_request_input"), usbtest::SerializeThroughStream(withInput));
}

// Checks fields against plain numbers. The golden round trip relies on operator==, which could not
// reveal a field that it leaves out of the comparison.
TEST(UsbMessages, ParsedFieldsOfTheProtocolExamples) {
  InitResponse r;
  const Bytes& init = usbtest::GoldenBytes("init_response");
  encoding::LEDecodingBufferStream in(buffer::Buffer(init.data(), init.size()));
  r.Parse(in);
  EXPECT_EQ(0x1E000u, r.id);
  EXPECT_EQ(2u, r.version.major);
  EXPECT_EQ(3u, r.version.minor);
  EXPECT_EQ(4u, r.capabilities);

  const Bytes& add = usbtest::GoldenBytes("add_device");
  encoding::LEDecodingBufferStream events(buffer::Buffer(add.data(), add.size()));
  AddDeviceEvent e(events);
  EXPECT_TRUE(e.descriptor.SameDevice(SampleDevice()));
  EXPECT_EQ(device::USBDescriptor::TYPE, e.descriptor.GetType());

  // A response with a failing result carries no bytes, whatever its size says.
  const Bytes& insufficient = usbtest::GoldenBytes("ioctl_response_insufficient");
  encoding::LEDecodingBufferStream ioctl(buffer::Buffer(insufficient.data(), insufficient.size()));
  IOControlResponse rsp(ioctl);
  // The size survives although no bytes came with it: for an insufficient buffer it is a number to
  // report, not the length of data that follows.
  EXPECT_EQ(16u, rsp.outputBufferSize);
  EXPECT_FALSE(rsp.output.IsPresent());
}

// Parsing owns what it keeps: the value outlives the memory it came from.
TEST(UsbMessages, StreamParsesOwnTheirPayloads) {
  // A copy, because the golden bytes are shared by the tests and this one overwrites its input.
  Bytes bytes = usbtest::GoldenBytes("ioctl_response_output");
  IOControlResponse rsp;
  {
    // The inner scope destroys the stream before the payload is looked at, so the payload cannot
    // lean on the stream either.
    stream::BufferInputStream in(buffer::Buffer(bytes.data(), bytes.size()));
    rsp.Parse(in);
  }
  // Overwrites the source with zeros. An output that still pointed into it would now read 0 where
  // 0xde is expected.
  bytes.assign(bytes.size(), 0);
  // An assertion rather than an expectation, since Data() is read below and needs an output to be
  // there.
  ASSERT_TRUE(rsp.output.IsPresent());
  EXPECT_FALSE(rsp.output.IsView());
  EXPECT_EQ(0xde, rsp.output.Data()[0]);
}

// Each rule is sent as real wire bytes. Building and serialising happen outside the try block, so
// they have to let a bad request through; the refusal is expected from Parse alone.
TEST(UsbMessages, IOControlRequestRulesAndTheirTexts) {
  struct Rule {
    uint32_t code;
    uint32_t inputSize;
    uint32_t outputSize;
    const char* reason;  // nullptr: passes
  } rules[] = {
      {0x00220007, 0, 0, nullptr},
      {0x00220007, 0, 4,
       "IOControlRequest is invalid. INTERNAL_USB_RESET_PORT IOControlRequests must have input buffer size = 0 and "
       "output buffer size = 0"},
      {0x00220013, 0, 4, nullptr},
      {0x00220013, 0, 0,
       "IOControlRequest is invalid. INTERNAL_USB_GET_PORT_STATUS IOControlRequests must have input buffer size = 0 "
       "and output buffer size = 4"},
      {0x0022001B, 1, 4,
       "IOControlRequest is invalid. INTERNAL_USB_GET_HUB_COUNT must have input buffer size = 0 and output buffer "
       "size = 4"},
      {0x0022001F, 0, 1,
       "IOControlRequest is invalid. INTERNAL_USB_CYCLE_PORT must have input buffer size = 0 and output buffer size = "
       "0"},
      {0x00220020, 0, 123, nullptr},
      {0x00220020, 1, 0, "IOControlRequest is invalid. INTERNAL_USB_GET_HUB_NAME must have input buffer size = 0"},
      {0x00220420, 2, 0, "IOControlRequest is invalid. USB_BUS_NOTIFICATION must have input buffer size = 0"},
      {0x00220424, 0, 99, nullptr},
      {0x00220424, 1, 0,
       "IOControlRequest is invalid. INTERNAL_USB_GET_CONTROLLER_NAME must have input buffer size = 0"},
      {0x00224000, 0, 4, nullptr},
      {0x00224000, 0, 8,
       "IOControlRequest is invalid. TSUSBGD_IOCTL_USBDI_QUERY_BUS_TIME must have input buffer size = 0 and output "
       "buffer size = 4"},
      {0x00220008, 0, 0, "IOControlRequest is invalid. Invalid ioControlCode\n"},
  };
  // Two bytes are enough for the largest inputSize in the table; a rule with a longer input needs
  // a longer array, or its view would run past the end.
  const uint8_t bytes[2] = {0x11, 0x22};
  for (const Rule& rule : rules) {
    SCOPED_TRACE(testing::Message() << std::hex << rule.code << " in " << rule.inputSize << " out " << rule.outputSize);
    IOControlRequest request(rule.code, usb::Payload::View(bytes, rule.inputSize), rule.outputSize, 1);
    Bytes wire = usbtest::SerializeThroughStream(request);
    encoding::LEDecodingBufferStream in(buffer::Buffer(wire.data(), wire.size()));
    IOControlRequest parsed;
    if (!rule.reason) {
      parsed.Parse(in);
      // Comparing the whole request shows that acceptance also kept the code, the sizes and the
      // id.
      EXPECT_EQ(request, parsed);
      continue;
    }
    try {
      parsed.Parse(in);
      // Reached only when Parse did not throw; without it a rule that stopped being enforced would
      // pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidPacketException& e) {
      // The reason is a std::string, so this compares the text and not the pointers, down to the
      // newline that ends the unknown-code message.
      EXPECT_EQ(rule.reason, e.GetReason());
      EXPECT_EQ(std::string("Invalid packet exception: ") + rule.reason, e.GetMessage());
      // A refused request leaves no input behind, even for the rules that send one or two bytes.
      EXPECT_EQ(0u, parsed.input.Size());
    }
  }
}

// Two checks with different knowledge: Parse sees only the result and the size, while Validate is
// also told the code of the request, which the response does not carry. A row can fail one and
// pass the other, as 0x8007000E with size 16 parses but is refused for a port reset.
TEST(UsbMessages, IOControlResponseRulesAndTheirTexts) {
  const char* insufficient = "Packets with an insufficient buffer error must have a output buffer size greater than 0";
  const char* failing =
      "Packets which do not have a result code of success or of insufficient buffer must have an output size of 0";
  const char* reset = "IOControlResponse is invalid. INTERNAL_USB_RESET_PORT must have output buffer size = 0";
  const char* status4 = "IOControlResponse is invalid. INTERNAL_USB_GET_PORT_STATUS must have output buffer size = 4";
  const char* status0 = "IOControlResponse is invalid. INTERNAL_USB_GET_PORT_STATUS must have output buffer size = 0";
  struct Rule {
    uint32_t hResult;
    uint32_t outputSize;
    const char* sizeReason;  // of ValidateOutputBufferSize, and of parsing
    uint32_t code;           // for Validate(code)
    const char* codeReason;
  } rules[] = {
      {0x8007000E, 16, nullptr, 0x00220007, reset},  {0x8007000E, 0, insufficient, 0x00220013, nullptr},
      {0xC0000001, 4, failing, 0x00220013, status0}, {0xC0000001, 0, nullptr, 0x00220007, nullptr},
      {0, 4, nullptr, 0x00220013, nullptr},          {0, 2, nullptr, 0x00220013, status4},
      {0, 9, nullptr, 0x00220020, nullptr},
  };
  for (const Rule& rule : rules) {
    SCOPED_TRACE(testing::Message() << std::hex << rule.hResult << " size " << rule.outputSize);
    // The bytes after the 12 of the header are present for failing results too, so a parser that
    // wrongly read them would not run short; the index check below has to catch it.
    Bytes wire(12 + rule.outputSize, 0x5A);
    encoding::StoreLE32(wire.data(), 3);
    encoding::StoreLE32(wire.data() + 4, rule.hResult);
    encoding::StoreLE32(wire.data() + 8, rule.outputSize);
    encoding::LEDecodingBufferStream in(buffer::Buffer(wire.data(), wire.size()));
    IOControlResponse parsed;
    try {
      parsed.Parse(in);
      // Getting here means Parse accepted, so a row that names a reason fails. In the handler the
      // reverse holds: a row with nullptr fails when anything was thrown.
      EXPECT_EQ(nullptr, rule.sizeReason);
      // Output bytes travel only with success.
      EXPECT_EQ(rule.hResult == 0 ? 12 + rule.outputSize : 12, in.GetIndex());
      // Success with size 4 must stop at index 16 with an output; 0x8007000E with size 16 must
      // stop at 12 without one.
      EXPECT_EQ(rule.hResult == 0, parsed.output.IsPresent());
    } catch (const InvalidPacketException& e) {
      EXPECT_STREQ(rule.sizeReason, e.GetReason().c_str());
    }
    // Set by hand because Parse may have thrown before storing them. Validate is then judged on
    // the row's values whatever parsing did.
    parsed.hResult = rule.hResult;
    parsed.outputBufferSize = rule.outputSize;
    try {
      parsed.Validate(rule.code);
      EXPECT_EQ(nullptr, rule.codeReason);
    } catch (const InvalidPacketException& e) {
      EXPECT_STREQ(rule.codeReason, e.GetReason().c_str());
    }
  }
  // The validated constructors end with the size rule.
  EXPECT_THROW(IOControlResponse(1, 0xC0000001, 4), InvalidPacketException);
  // An insufficient buffer has to name a size above 0, while other failures, like the one on the
  // next line, have to name 0.
  EXPECT_THROW(IOControlResponse(1, IOControlResponse::HRESULT_INSUFFICIENT_BUFFER, 0), InvalidPacketException);
  EXPECT_NO_THROW(IOControlResponse(1, 0x8000FFFF, 0));
}

// What serialises parses back equal: an output the parser would not read is
// not held, and a success that claims bytes it does not hold is refused.
TEST(UsbMessages, IOControlResponseSerialiserAgreesWithItsParser) {
  const uint8_t data[16] = {1, 2, 3};
  // The constructor is handed 16 bytes but keeps just their count, since the parser would not read
  // them after this result. Keeping them would make the value differ from its own parsed copy.
  IOControlResponse needed(4, IOControlResponse::HRESULT_INSUFFICIENT_BUFFER, usb::Payload::View(data, 16));
  EXPECT_EQ(16u, needed.outputBufferSize);
  EXPECT_FALSE(needed.output.IsPresent());
  Bytes wire = usbtest::SerializeThroughStream(needed);
  EXPECT_EQ(12u, wire.size());
  encoding::LEDecodingBufferStream in(buffer::Buffer(wire.data(), wire.size()));
  EXPECT_EQ(needed, IOControlResponse(in));

  // Success with nothing to return is the edge case: a view of length 0 and the output parsed from
  // a size of 0 must compare equal.
  IOControlResponse empty(4, usb::Payload::View(data, 0));
  Bytes emptyWire = usbtest::SerializeThroughStream(empty);
  encoding::LEDecodingBufferStream emptyIn(buffer::Buffer(emptyWire.data(), emptyWire.size()));
  EXPECT_EQ(empty, IOControlResponse(emptyIn));

  // Building this value is allowed; the exception must come from serialising it. Written out, it
  // would announce 4 bytes that do not follow, and the reader would wait for them or take the next
  // message's.
  IOControlResponse claims(4, 0, 4);
  EXPECT_THROW(usbtest::SerializeThroughStream(claims), InvalidPacketException);
}

TEST(UsbMessages, DeviceTextsConvertThroughTheLocale) {
  const char* previous = setlocale(LC_ALL, nullptr);
  // Copied into a string at once, because a later setlocale call may overwrite the text the
  // returned pointer refers to.
  std::string saved = previous ? previous : "C";
  ASSERT_NE(nullptr, setlocale(LC_ALL, "C.UTF-8"));
  QueryDeviceTextResponse rsp(0,
                              "Gr\xC3\xBC\xC3\x9F"
                              "e \xF0\x9F\x94\x8C");  // "Grüße" and a plug above U+FFFF
  Bytes wire = usbtest::SerializeThroughStream(rsp);
  // Five BMP characters, a space and one surrogate pair, then the terminator.
  EXPECT_EQ(10u + 2 * 8, wire.size());
  // The count is in UTF-16 units and leaves out the terminator: six for the word and the space,
  // two for the surrogate pair. The terminator is part of the 10 fixed bytes.
  EXPECT_EQ(8u, encoding::LoadLE32(wire.data() + 4));
  // The text starts at offset 8 with two bytes per unit, so the third character is at 12. It must
  // be the code point U+00FC and not the first UTF-8 byte, 0xC3.
  EXPECT_EQ(0xFCu, encoding::LoadLE16(wire.data() + 8 + 2 * 2));
  encoding::LEDecodingBufferStream in(buffer::Buffer(wire.data(), wire.size()));
  EXPECT_EQ(rsp, QueryDeviceTextResponse(in));

  InitRequest init({1, 0}, 0, {"\xC3\xA9"});
  // 20 fixed bytes, 4 for the text's length and 2 for its UTF-8 bytes, so the length counts bytes
  // and not characters.
  EXPECT_EQ(20u + 4 + 2, init.EncodedSize());
  // The locale belongs to the whole process, so it is put back for later tests and for the check
  // below.
  setlocale(LC_ALL, saved.c_str());

  // In the C locale a text that is not ASCII does not convert: it travels empty.
  QueryDeviceTextResponse lost(0, "\xC3\xA9");
  // Only the fixed 10 bytes remain: the failed conversion yields an empty text and no exception.
  EXPECT_EQ(10u, lost.EncodedSize());
}

// In a single-byte codeset a text is shorter than its UTF-8 form: the
// message is sized and written from the UTF-8 form, and read back into the
// codeset.
TEST(UsbMessages, TextsTravelAsUnicodeFromASingleByteLocale) {
  // A writable array and not a pointer to a literal, because mkdtemp replaces the X's in place.
  char dir[] = "/tmp/usb-locale-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  // The slash in the output name makes localedef write into the directory and not into the
  // system's locale archive, so no special rights are needed.
  std::string command = std::string("localedef -i en_US -f ISO-8859-1 ") + dir + "/latin1 2>/dev/null";
  if (system(command.c_str()) != 0) GTEST_SKIP() << "localedef cannot build an ISO-8859-1 locale here";
  // Must come before setlocale, which finds "latin1" by looking in this directory.
  setenv("LOCPATH", dir, 1);
  std::string saved = setlocale(LC_ALL, nullptr);
  ASSERT_NE(nullptr, setlocale(LC_ALL, "latin1"));
  const std::string latin1 = "caf\xE9";  // "café" in ISO-8859-1

  InitRequest init({1, 0}, 0, {latin1});
  Bytes wire = usbtest::SerializeThroughStream(init);
  // The text is 4 bytes in the codeset but 5 in UTF-8, hence 29 bytes in all. Sizing from the
  // codeset form would give 28 and lose the last byte.
  EXPECT_EQ(20u + 4 + 5, init.EncodedSize());
  // Stops here on a wrong size, because the next checks read the buffer directly up to offset 29.
  ASSERT_EQ(29u, wire.size());
  EXPECT_EQ(5u, encoding::LoadLE32(wire.data() + 20));
  EXPECT_EQ(0, memcmp("caf\xC3\xA9", wire.data() + 24, 5));
  encoding::LEDecodingBufferStream in(buffer::Buffer(wire.data(), wire.size()));
  // Still under the latin1 locale, which the parser needs in order to turn the UTF-8 bytes back
  // into the same 4 characters.
  EXPECT_EQ(init, InitRequest(in));

  QueryDeviceTextResponse text(0, latin1);
  Bytes units = usbtest::SerializeThroughStream(text);
  ASSERT_EQ(10u + 2 * 4, units.size());
  // The fourth unit is at offset 14. ISO-8859-1 codes equal the first 256 code points, so 0xE9
  // keeps its value and merely widens to 16 bits.
  EXPECT_EQ(0xE9u, encoding::LoadLE16(units.data() + 8 + 2 * 3));
  encoding::LEDecodingBufferStream textIn(buffer::Buffer(units.data(), units.size()));
  EXPECT_EQ(latin1, QueryDeviceTextResponse(textIn).text);

  // The old locale returns before the variable and the directory go, so that the process no longer
  // uses a locale whose files are being deleted.
  setlocale(LC_ALL, saved.c_str());
  unsetenv("LOCPATH");
  system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace
