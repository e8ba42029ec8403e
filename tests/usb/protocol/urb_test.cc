// URBs and their results against golden bytes from golden.py, the computed
// sizes stored back into the value, the padding pipes of an alternate
// setting, descriptor walking by total length, and the size limits.
#include <gtest/gtest.h>

#include "tests/usb/protocol/golden.h"
#include "usb/protocol/urb.h"

namespace {

using namespace usb;
using usb::protocol::InvalidPacketException;
using usb::protocol::ParseStatus;
using usbtest::Bytes;
using usbtest::Case;
using usbtest::InPlace;

// A standard USB setup packet: 0x80 marks device-to-host, 6 is GET_DESCRIPTOR, the value 0x0100 is
// stored low byte first, and the last two bytes ask for 0x12 = 18 bytes.
const SetupPacket kGetDeviceDescriptor = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};

// The function passed to the constructor decides which body GetBody can return, so callers fill
// the body only after this. The size is left alone, since serialising computes it.
Urb Make(uint16_t function, uint32_t requestId) {
  Urb u(function);
  u.requestId = requestId;
  return u;
}

// Neighbouring integer arguments convert silently, so a swapped pair still compiles and only the
// golden bytes would tell.
UrbPipeInformation Pipe(uint16_t maxPacket, uint32_t maxTransfer, uint32_t flags) {
  UrbPipeInformation p;
  p.maximumPacketSize = maxPacket;
  p.maximumTransferSize = maxTransfer;
  p.pipeFlags = flags;
  return p;
}

// The expected pipe count is independent of the pipes actually given, which lets a case announce
// one number and send another. The length is not set here because serialising stores it.
UrbInterfaceInformation Interface(uint16_t expected, uint8_t number, std::vector<UrbPipeInformation> pipes) {
  UrbInterfaceInformation i;
  i.numberOfPipesExpected = expected;
  i.interfaceNumber = number;
  i.urbPipeInformation = std::move(pipes);
  return i;
}

// Four of the five leading numbers are bytes, in the order number, class, subclass, protocol. The
// pipe vector is taken by value and moved in, so callers can pass a braced list.
UrbInterfaceInformationResult InterfaceResult(uint8_t number, uint8_t klass, uint8_t subclass, uint8_t protocol,
                                              uint32_t handle, std::vector<UrbPipeInformationResult> pipes) {
  UrbInterfaceInformationResult i;
  i.interfaceNumber = number;
  i.interfaceClass = klass;
  i.interfaceSubClass = subclass;
  i.interfaceProtocol = protocol;
  i.interfaceHandle = handle;
  i.urbPipeInformation = std::move(pipes);
  return i;
}

// The argument order follows the fields set below, with the endpoint address before the interval
// and the pipe type before the handle.
UrbPipeInformationResult PipeResult(uint16_t maxPacket, uint8_t address, uint8_t interval, uint32_t type,
                                    uint32_t handle, uint32_t maxTransfer) {
  UrbPipeInformationResult p;
  p.maximumPacketSize = maxPacket;
  p.endpointAddress = address;
  p.interval = interval;
  p.pipeType = type;
  p.pipeHandle = handle;
  p.maximumTransferSize = maxTransfer;
  return p;
}

// Each name selects the golden entry to compare with, and InPlace supplies the way back from bytes
// to a Urb. The cases differ in body type, so a new body needs a case here and a golden entry
// under the same name.
std::vector<usbtest::GoldenCase> UrbCases() {
  std::vector<usbtest::GoldenCase> cases;
  // The Urb arrives by value, so a caller can add a variable, change it and add it again without
  // altering the case already stored.
  auto add = [&](const char* name, Urb u) { cases.push_back(Case(name, std::move(u), InPlace<Urb>())); };

  Urb control = Make(Urb::CONTROL_TRANSFER, 5);
  control.GetBody<UrbControlTransfer>()->transferFlags = 8;
  control.GetBody<UrbControlTransfer>()->setupPacket = kGetDeviceDescriptor;
  add("urb_control", control);
  // The same request again with only the flag changed. The flag shares a 32-bit word with the
  // request id, so this pair pins the flag's bit.
  control.noAck = true;
  add("urb_control_noack", control);

  // The largest request id that fits the 31 bits beside the no-acknowledgement flag.
  Urb bulk = Make(Urb::BULK_OR_INTERRUPT_TRANSFER, 0x7FFFFFFF);
  *bulk.GetBody<UrbBulkOrInterruptTransfer>() = {0x281, 3};
  add("urb_bulk", bulk);
  Urb abort = Make(Urb::ABORT_PIPE, 1);
  abort.GetBody<UrbPipeRequest>()->pipeHandle = 0x81;
  add("urb_abort_pipe", abort);
  add("urb_get_configuration", Make(Urb::GET_CONFIGURATION, 2));
  // Function 60 has no body, so the URB is its 8-byte header alone, just like the configuration
  // request above.
  add("urb_function_60", Make(60, 3));

  // The size comes to 48: 8 for the header, 4 for the configuration handle, 12 for the interface's
  // fixed part and 12 for each of the two pipes.
  Urb selectInterface = Make(Urb::SELECT_INTERFACE, 4);
  selectInterface.GetBody<UrbSelectInterface>()->configurationHandle = 0x11;
  selectInterface.GetBody<UrbSelectInterface>()->interfaceInformation =
      Interface(2, 1, {Pipe(64, 4096, 0), Pipe(512, 65536, 1)});
  add("urb_select_interface", selectInterface);

  // Expected size 65: 16 bytes of header and fixed fields, 24 for one interface with one pipe, and
  // 9 + 9 + 7 = 25 for the three descriptors.
  Urb config = Make(Urb::SELECT_CONFIGURATION, 6);
  UrbSelectConfiguration& sc = *config.GetBody<UrbSelectConfiguration>();
  sc.configurationDescriptorIsValid = true;
  sc.interfaceInformation = {Interface(1, 0, {Pipe(512, 4096, 0)})};
  // Total length and lengths are left wrong on purpose: the serialiser computes them.
  sc.descriptors = {UrbDescriptor::Configuration(0, 1, 1, 0, 0x80, 50), UrbDescriptor::Interface(0, 0, 1, 8, 6, 80, 0),
                    UrbDescriptor::Endpoint(0x81, 2, 512, 0)};
  sc.descriptors[1].length = 0;
  add("urb_select_configuration", config);

  // The valid flag is left unset and the interface has no pipes, which covers the form that
  // carries no descriptors at all.
  Urb noDescriptors = Make(Urb::SELECT_CONFIGURATION, 7);
  noDescriptors.GetBody<UrbSelectConfiguration>()->interfaceInformation = {Interface(0, 2, {})};
  add("urb_select_configuration_invalid", noDescriptors);

  Urb iso = Make(Urb::ISOCH_TRANSFER, 8);
  UrbIsochTransfer& it = *iso.GetBody<UrbIsochTransfer>();
  it.pipeHandle = 0x181;
  it.transferFlags = 4;
  it.startFrame = 100;
  // Each packet gives offset, length and status. The second starts at 3, where the first one's
  // three bytes end, and has length 0.
  it.packets = {{0, 3, 0}, {3, 0, 0}};
  static const uint8_t data[] = {1, 2, 3};
  // There is one payload per packet, so the empty packet still needs its own empty entry; a
  // missing one is refused.
  it.packetData = {Payload::View(data, 3), Payload::View(nullptr, 0)};
  add("urb_isoch", iso);

  Urb descriptor = Make(Urb::GET_DESCRIPTOR_FROM_DEVICE, 9);
  *descriptor.GetBody<UrbControlDescriptorRequest>() = {0, 2, 0x409};
  add("urb_descriptor_request", descriptor);
  Urb feature = Make(Urb::SET_FEATURE_TO_ENDPOINT, 10);
  *feature.GetBody<UrbControlFeatureRequest>() = {0, 0x81};
  add("urb_feature_request", feature);
  Urb status = Make(Urb::GET_INTERFACE, 11);
  status.GetBody<UrbControlGetStatusRequest>()->index = 3;
  add("urb_get_status", status);
  Urb vendor = Make(Urb::VENDOR_DEVICE, 12);
  *vendor.GetBody<UrbControlVendorClassRequest>() = {1, 0, 0x51, 0x1234, 7};
  add("urb_vendor", vendor);
  Urb os = Make(Urb::OS_FEATURE_DESCRIPTOR_REQUEST, 13);
  *os.GetBody<UrbOsFeatureDescriptorRequest>() = {1, 2, 3, 0x405, {0xA, 0xB, 0xC}};
  add("urb_os_feature", os);
  Urb ex = Make(Urb::CONTROL_TRANSFER_EX, 14);
  *ex.GetBody<UrbControlTransferEx>() = {0, 8, 5000, kGetDeviceDescriptor};
  add("urb_control_ex", ex);
  Urb reset = Make(Urb::SYNC_RESET_PIPE, 15);
  reset.GetBody<UrbPipeRequest>()->pipeHandle = 0x282;
  add("urb_sync_reset_pipe", reset);
  return cases;
}

// Results need one thing more than requests: their bytes do not say which function they answer.
// The parser must therefore be told the function before it reads the body.
std::vector<usbtest::GoldenCase> ResultCases() {
  std::vector<usbtest::GoldenCase> cases;
  auto add = [&](const char* name, UrbResult r) {
    // Read before the move below, since r may be moved from by the time the lambda is built. Reset
    // then gives the empty result the right body type for parsing.
    uint16_t function = r.Function();
    cases.push_back(Case(name, std::move(r), InPlace<UrbResult>([function](UrbResult& m) { m.Reset(function); })));
  };
  UrbResult bulk(Urb::BULK_OR_INTERRUPT_TRANSFER);
  // This result has no body to fill, so the case covers the header with a failure status whose
  // high bit is set.
  bulk.status = 0xC0000004;
  add("result_bulk", bulk);
  UrbResult frame(Urb::GET_CURRENT_FRAME_NUMBER);
  frame.GetBody<UrbGetCurrentFrameNumberResult>()->frameNumber = 1234;
  add("result_frame_number", frame);
  UrbResult selectInterface(Urb::SELECT_INTERFACE);
  *selectInterface.GetBody<UrbInterfaceInformationResult>() =
      InterfaceResult(1, 8, 6, 80, 0x1000, {PipeResult(512, 0x81, 0, 2, 0x281, 65536)});
  add("result_select_interface", selectInterface);
  UrbResult config(Urb::SELECT_CONFIGURATION);
  UrbSelectConfigurationResult& scr = *config.GetBody<UrbSelectConfigurationResult>();
  scr.configurationHandle = 0xC0FF;
  // The first interface has a pipe and the second has none, so reading the second depends on the
  // first having consumed exactly its own bytes.
  scr.interfaceInformation = {InterfaceResult(0, 3, 1, 1, 0x2000, {PipeResult(8, 0x81, 10, 3, 0x381, 8)}),
                              InterfaceResult(1, 3, 0, 0, 0x2001, {})};
  add("result_select_configuration", config);
  UrbResult iso(Urb::ISOCH_TRANSFER);
  UrbIsochTransferResult& ir = *iso.GetBody<UrbIsochTransferResult>();
  ir.startFrame = 100;
  // Matches the packets below, of which one carries a nonzero status.
  ir.errorCount = 1;
  ir.packets = {{0, 3, 0}, {3, 0, 0xC0000011}};
  add("result_isoch", iso);
  return cases;
}

TEST(UsbUrb, EveryBodyMatchesGoldenBytesBothWays) { usbtest::CheckGolden(UrbCases()); }

TEST(UsbUrb, ResultsMatchGoldenBytesBothWays) { usbtest::CheckGolden(ResultCases()); }

// Checks the computed sizes at both ends: in the golden bytes, and in the values that were
// serialised.
TEST(UsbUrb, SerialisingStoresWhatItComputed) {
  struct Expect {
    const char* name;
    uint16_t size;
  } sizes[] = {{"urb_control", 24},    {"urb_bulk", 16},
               {"urb_abort_pipe", 12}, {"urb_get_configuration", 8},
               {"urb_function_60", 8}, {"urb_select_interface", 48},
               {"urb_isoch", 55}};
  // The first two bytes of a URB hold its whole size, so the field and the byte count must agree.
  // For the isochronous case that is 8 + 20 + 2 * 12 + 3 = 55.
  for (const Expect& e : sizes) {
    SCOPED_TRACE(e.name);
    const Bytes& golden = usbtest::GoldenBytes(e.name);
    EXPECT_EQ(e.size, golden.size());
    EXPECT_EQ(e.size, encoding::LoadLE16(golden.data()));
  }

  Urb u = Make(Urb::SELECT_INTERFACE, 4);
  u.GetBody<UrbSelectInterface>()->interfaceInformation = Interface(2, 1, {Pipe(64, 0, 0), Pipe(64, 0, 0)});
  // Serialising writes into its argument. The interface's length becomes 12 + 2 * 12 = 36, and the
  // URB's size 8 + 4 + 36 = 48.
  usbtest::SerializeThroughStream(u);
  EXPECT_EQ(48, u.size);
  EXPECT_EQ(36, u.GetBody<UrbSelectInterface>()->interfaceInformation.length);

  Urb config = Make(Urb::SELECT_CONFIGURATION, 1);
  UrbSelectConfiguration& sc = *config.GetBody<UrbSelectConfiguration>();
  sc.descriptors = {UrbDescriptor::Configuration(0, 1, 1, 0, 0, 0), UrbDescriptor::Interface(0, 0, 1, 3, 0, 0, 0),
                    UrbDescriptor::Endpoint(0x81, 3, 8, 10)};
  // Zeroed so that the lengths checked at the end can only have come from the serialiser.
  for (UrbDescriptor& d : sc.descriptors) d.length = 0;
  // Not valid: the descriptors neither travel nor count.
  EXPECT_EQ(16u, config.EncodedSize());
  // Setting the flag through the reference changes the same body, and the three descriptors now
  // add their 25 bytes.
  sc.configurationDescriptorIsValid = true;
  usbtest::SerializeThroughStream(config);
  EXPECT_EQ(16 + 25, config.size);
  // The total length sits in the configuration descriptor but covers all the descriptors: 9 + 9 +
  // 7.
  EXPECT_EQ(25, sc.descriptors[0].TotalLength());
  EXPECT_EQ(9, sc.descriptors[0].length);
  EXPECT_EQ(9, sc.descriptors[1].length);
  EXPECT_EQ(7, sc.descriptors[2].length);
}

// The request id has 31 bits; it never sets the no-acknowledgement flag.
TEST(UsbUrb, RequestIdNeverReachesTheNoAckBit) {
  // The top bit is set on purpose. Unmasked it would land in the flag's position, and the peer
  // would take the request as one needing no acknowledgement.
  Urb u = Make(Urb::GET_CONFIGURATION, 0x80000005);
  Bytes wire = usbtest::SerializeThroughStream(u);
  // The id follows the 2-byte size and the 2-byte function.
  EXPECT_EQ(5u, encoding::LoadLE32(wire.data() + 4));
  Urb back;
  encoding::Reader r(wire.data(), wire.size());
  ASSERT_TRUE(back.ParseInPlace(r).IsOk());
  EXPECT_EQ(5u, back.requestId);
  EXPECT_FALSE(back.noAck);
}

// Builds the bytes by hand, so that the announced pipe count can differ from the pipes present.
// The layout is length at 0, expected pipes at 2, alternate setting at 5, pipe count at 8, then 12
// bytes per pipe starting with its maximum packet size. One pipe gives 24 bytes. The length has 16
// bits, so at most 5460 pipes fit.
Bytes InterfaceBytes(uint8_t alternate, uint16_t expected, uint32_t pipes) {
  Bytes b(12 + 12 * pipes, 0);
  encoding::StoreLE16(b.data(), uint16_t(12 + 12 * pipes));
  encoding::StoreLE16(b.data() + 2, expected);
  b[5] = alternate;
  encoding::StoreLE32(b.data() + 8, pipes);
  for (uint32_t i = 0; i < pipes; ++i) encoding::StoreLE16(b.data() + 12 + 12 * i, 64);
  return b;
}

// The 12 bytes in front are the 8-byte header and a zero configuration handle. The size field
// includes the interface that follows.
Bytes SelectInterfaceUrb(const Bytes& interface) {
  Bytes b(12, 0);
  encoding::StoreLE16(b.data(), uint16_t(12 + interface.size()));
  encoding::StoreLE16(b.data() + 2, Urb::SELECT_INTERFACE);
  b.insert(b.end(), interface.begin(), interface.end());
  return b;
}

// An alternate setting that announces more pipes than it sends holds the rest
// as zero pipes; written again, they all travel and are counted.
TEST(UsbUrb, AlternateSettingPadsTheExpectedPipes) {
  // Both cases send one pipe and announce three. Only the nonzero alternate setting is padded to
  // three; setting 0 keeps just what was sent.
  struct Case {
    uint8_t alternate;
    size_t held;
  } cases[] = {{1, 3}, {0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.alternate));
    Bytes wire = SelectInterfaceUrb(InterfaceBytes(c.alternate, 3, 1));
    Urb u;
    encoding::Reader r(wire.data(), wire.size());
    ASSERT_TRUE(u.ParseInPlace(r).IsOk());
    const UrbInterfaceInformation& i = u.GetBody<UrbSelectInterface>()->interfaceInformation;
    // After parsing, the count field still says what the bytes said, even where the vector is
    // longer. Code that walks the pipes must go by the vector's size.
    EXPECT_EQ(1u, i.numberOfPipes);
    ASSERT_EQ(c.held, i.urbPipeInformation.size());
    EXPECT_EQ(64, i.urbPipeInformation[0].maximumPacketSize);
    for (size_t k = 1; k < c.held; ++k) EXPECT_EQ(UrbPipeInformation(), i.urbPipeInformation[k]);

    Bytes again = usbtest::SerializeThroughStream(u);
    // For the padded case this is 12 + 12 + 36 = 60 bytes, against the 36 that were read.
    EXPECT_EQ(12 + 12 + 12 * c.held, again.size());
    Urb back;
    encoding::Reader r2(again.data(), again.size());
    ASSERT_TRUE(back.ParseInPlace(r2).IsOk());
    // Equality holds only after u was written, because writing replaced the sizes it had read with
    // the computed ones.
    EXPECT_EQ(u, back);
  }
}

// The configuration's total length bounds the walk, and each step advances by the size belonging
// to the descriptor's type, not by its length byte. A total of 11 leaves 2 bytes after the
// configuration, which a string descriptor fills although it claims 99. A total of 12 leaves 3,
// too few for the 9 of an interface.
TEST(UsbUrb, DescriptorsAreReadUpToTheTotalLength) {
  struct Case {
    const char* name;
    Bytes descriptors;  // after the configuration's fixed part
    ParseStatus::Code expected;
    size_t count;
    uint8_t lastLength;  // kept as read, not used for counting
  } cases[] = {
      {"total 9: the configuration alone", {9, 2, 9, 0, 1, 1, 0, 0, 0, /* not read: */ 7, 5}, ParseStatus::OK, 1, 9},
      {"total 5: below its own size", {9, 2, 5, 0, 1, 1, 0, 0, 0, 2, 3}, ParseStatus::INCOMPLETE, 0, 0},
      {"total 11: a string descriptor counts 2", {9, 2, 11, 0, 1, 1, 0, 0, 0, 99, 3}, ParseStatus::OK, 2, 99},
      {"total 12: sizes overshoot",
       {9, 2, 12, 0, 1, 1, 0, 0, 0, 9, 4, 0, 0, 0, 0, 0, 0, 0},
       ParseStatus::INCOMPLETE,
       0,
       0},
      {"the first is no configuration", {2, 3, 0x50, 0x50}, ParseStatus::INCOMPLETE, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Header and fixed fields, 16 bytes in all. The URB's size field stays zero, and the good
    // cases parse regardless.
    Bytes wire(16, 0);
    encoding::StoreLE16(wire.data() + 2, Urb::SELECT_CONFIGURATION);
    wire[8] = 1;  // valid; no interfaces
    wire.insert(wire.end(), c.descriptors.begin(), c.descriptors.end());
    Urb u;
    encoding::Reader r(wire.data(), wire.size());
    EXPECT_EQ(c.expected, u.ParseInPlace(r).GetCode());
    if (c.expected == ParseStatus::OK) {
      const std::vector<UrbDescriptor>& d = u.GetBody<UrbSelectConfiguration>()->descriptors;
      ASSERT_EQ(c.count, d.size());
      EXPECT_EQ(c.lastLength, d.back().length);
    }
  }
}

// The limits apply at two levels, the interface's own 16-bit length and the 16-bit size of the
// whole URB or result. Both throw the same exception type, so the reason text is what shows which
// check fired.
TEST(UsbUrb, SizeLimitsRefuseWithTheirReasons) {
  // Default pipes are enough here, as only their number affects the size.
  auto pipes = [](size_t n) { return std::vector<UrbPipeInformation>(n); };
  auto resultPipes = [](size_t n) { return std::vector<UrbPipeInformationResult>(n); };
  struct Case {
    const char* reason;
    std::function<void()> serialize;
  } cases[] = {
      {"Cannot serialize Urb because the size of the result exceeds the maximum valid size",
       [&] {
         Urb u(Urb::SELECT_CONFIGURATION);
         // Each interface takes 12 + 12 * 3000 = 36012 bytes and is valid alone; two of them pass
         // 65535, so the refusal comes from the URB.
         u.GetBody<UrbSelectConfiguration>()->interfaceInformation = {Interface(0, 0, pipes(3000)),
                                                                      Interface(0, 1, pipes(3000))};
         usbtest::SerializeThroughStream(u);
       }},
      {"Cannot serialize UrbInterfaceInformation because the size of the UrbInterfaceInformation exceeds the maximum "
       "valid size",
       [&] {
         Urb u(Urb::SELECT_INTERFACE);
         // One pipe too many for the interface itself: 12 + 12 * 5461 = 65544, while 5460 would
         // give 65532.
         u.GetBody<UrbSelectInterface>()->interfaceInformation = Interface(0, 0, pipes(5461));
         usbtest::SerializeThroughStream(u);
       }},
      {"Cannot serialize UrbResult because the size of the result exceeds the maximum valid size",
       [&] {
         UrbResult r(Urb::SELECT_CONFIGURATION);
         // Result pipes take 20 bytes and their interface 16. Each interface is 40016 bytes and
         // fits, but the pair does not.
         r.GetBody<UrbSelectConfigurationResult>()->interfaceInformation = {
             InterfaceResult(0, 0, 0, 0, 0, resultPipes(2000)), InterfaceResult(1, 0, 0, 0, 0, resultPipes(2000))};
         usbtest::SerializeThroughStream(r);
       }},
      {"Cannot serialize UrbInterfaceInformationResult because the size of the result exceeds the maximum valid size",
       [&] {
         // 16 + 20 * 3276 = 65536, exactly one more than the length field can hold.
         UrbResult r(Urb::SELECT_INTERFACE);
         *r.GetBody<UrbInterfaceInformationResult>() = InterfaceResult(0, 0, 0, 0, 0, resultPipes(3276));
         usbtest::SerializeThroughStream(r);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    try {
      c.serialize();
      ADD_FAILURE() << "written";
    } catch (const InvalidPacketException& e) {
      EXPECT_EQ(c.reason, e.GetReason());
    }
  }
  // The largest sizes that fit still do.
  Urb fits(Urb::SELECT_INTERFACE);
  // The sum is 65532. One more pipe would still fit the interface's length but push the URB to
  // 65544.
  fits.GetBody<UrbSelectInterface>()->interfaceInformation = Interface(0, 0, pipes(5459));
  EXPECT_EQ(8u + 4 + 12 + 12 * 5459, fits.EncodedSize());
  UrbResult fitsResult(Urb::SELECT_INTERFACE);
  *fitsResult.GetBody<UrbInterfaceInformationResult>() = InterfaceResult(0, 0, 0, 0, 0, resultPipes(3275));
  // The sum is 65524, and another 20-byte pipe would pass the limit.
  EXPECT_EQ(8u + 16 + 20 * 3275, fitsResult.EncodedSize());
}

// Packets and payloads are separate vectors that must agree in count and in each length. The check
// runs while the size is computed, so a mismatch is refused before anything is written.
TEST(UsbUrb, IsochronousDataMustMatchItsPackets) {
  Urb iso(Urb::ISOCH_TRANSFER);
  UrbIsochTransfer& it = *iso.GetBody<UrbIsochTransfer>();
  it.packets = {{0, 4, 0}};
  static const uint8_t three[3] = {};
  // Three bytes where the packet declares four.
  it.packetData = {Payload::View(three, 3)};
  EXPECT_THROW(iso.EncodedSize(), InvalidPacketException);
  // Now one packet has no payload at all.
  it.packetData.clear();
  EXPECT_THROW(iso.EncodedSize(), InvalidPacketException);
}

// Several functions share one body type, and others have none. GetBody returns null when the type
// asked for is not the function's, so callers that do not know the function must test the pointer.
TEST(UsbUrb, BodiesFollowTheFunctionAndCopiesAreDeep) {
  EXPECT_FALSE(Urb(Urb::GET_CONFIGURATION).HasBody());
  EXPECT_FALSE(Urb(45).HasBody());
  EXPECT_FALSE(Urb(60).HasBody());
  EXPECT_NE(nullptr, Urb(Urb::CLASS_OTHER).GetBody<UrbControlVendorClassRequest>());
  EXPECT_NE(nullptr, Urb(Urb::CLEAR_FEATURE_TO_OTHER).GetBody<UrbControlFeatureRequest>());
  EXPECT_NE(nullptr, Urb(Urb::SET_DESCRIPTOR_TO_INTERFACE).GetBody<UrbControlDescriptorRequest>());
  EXPECT_NE(nullptr, Urb(Urb::SYNC_CLEAR_STALL).GetBody<UrbPipeRequest>());
  EXPECT_EQ(nullptr, Urb(Urb::CONTROL_TRANSFER).GetBody<UrbBulkOrInterruptTransfer>());

  Urb iso(Urb::ISOCH_TRANSFER);
  // A writable local array, so the bytes behind the view can be changed after the copy is made.
  uint8_t data[2] = {7, 8};
  iso.GetBody<UrbIsochTransfer>()->packets = {{0, 2, 0}};
  iso.GetBody<UrbIsochTransfer>()->packetData = {Payload::View(data, 2)};
  Urb copy = iso;
  // The original only views this array. The copy must still read 7, which shows it took its own
  // bytes.
  data[0] = 9;
  EXPECT_EQ(7, copy.GetBody<UrbIsochTransfer>()->packetData[0].Data()[0]);

  UrbResult r(Urb::SELECT_CONFIGURATION);
  r.GetBody<UrbSelectConfigurationResult>()->interfaceInformation.resize(3);
  // Terminate must also empty containers nested in the body.
  r.Terminate();
  EXPECT_TRUE(r.GetBody<UrbSelectConfigurationResult>()->interfaceInformation.empty());
}

}  // namespace
