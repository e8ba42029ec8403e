// Packet-log records: the protocol's examples byte for byte, every record
// parsed back by Python's json module with its keys in the protocol's order,
// device texts that cannot break a record or a line, and no record built when
// the log does not take DebugVerbose.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/logging/processlogfile.h"
#include "tests/usb/protocol/golden.h"
#include "usb/protocol/usblogging/usblogging.h"

namespace {

using namespace usb::protocol;
using usb::Payload;
using usb::Urb;

// mkdtemp replaces the X characters in place, so the template has to be a writable array and not a
// string literal. The caller removes the directory.
std::string TempDir() {
  char dir[] = "/tmp/usblogging-XXXXXX";
  EXPECT_NE(nullptr, mkdtemp(dir));
  return dir;
}

// A file that is missing reads as an empty string, the same as an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The message text of each line: what follows the stamp, level and category.
std::vector<std::string> Messages(const std::string& log, const std::string& category) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  std::string line;
  // Every line is expected at level V in this one category. The tab ends the category, so a longer
  // name with the same beginning does not match.
  std::string marker = " V " + category + "\t";
  while (std::getline(lines, line)) {
    size_t at = line.find(marker);
    // A line without the marker fails the test but does not stop it. A record broken by a raw
    // newline would show up here, since its second half has no stamp.
    EXPECT_NE(std::string::npos, at) << line;
    if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
  }
  return out;
}

// Starting from golden bytes gives a URB whose size and length fields are already filled in, which
// the records print. A failed parse is reported, but the URB is still returned, as ASSERT cannot
// be used in a function that returns a value.
Urb ParseUrb(const char* golden) {
  const usbtest::Bytes& b = usbtest::GoldenBytes(golden);
  Urb u;
  encoding::Reader r(b.data(), b.size());
  EXPECT_TRUE(u.ParseInPlace(r).IsOk()) << golden;
  return u;
}

// The size is set by hand because a record prints the stored field and nothing here serialises the
// URB. 24 is the 8-byte header plus 4 for the pipe handle, 4 for the flags and 8 for the setup
// packet.
Urb ControlUrb() {
  Urb u(Urb::CONTROL_TRANSFER);
  u.size = 24;
  u.requestId = 5;
  u.GetBody<usb::UrbControlTransfer>()->transferFlags = 8;
  u.GetBody<usb::UrbControlTransfer>()->setupPacket = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
  return u;
}

// Gives each test a real log file in its own directory. usblogging::Log is handed no log object,
// so it depends on the ProcessLogFile being alive; tests that log must call Open first.
class PacketLog : public testing::Test {
 protected:
  // May be called again within a test to change the level. The directory is kept and the old file
  // removed, so each log starts empty. Note that reset constructs the new log before destroying
  // the old one; a test that reopens therefore drops m_log first, so that the two never overlap.
  void Open(int level) {
    if (m_dir.empty()) m_dir = TempDir();
    m_path = m_dir + "/tusb.log";
    unlink(m_path.c_str());
    m_log.reset(new logging::ProcessLogFile(m_path, level));
  }
  // The log goes first so that nothing holds the file, and the file goes before the directory,
  // since rmdir removes only empty ones. In a test that never called Open both paths are empty and
  // the two calls just fail without effect.
  void TearDown() override {
    m_log.reset();
    unlink(m_path.c_str());
    rmdir(m_dir.c_str());
  }
  // Empty until the first Open, which is how Open knows to create the directory.
  std::string m_dir;
  std::string m_path;
  std::unique_ptr<logging::ProcessLogFile> m_log;
};

// Header and body are logged by separate calls and give separate lines under one category. The
// comparison is exact, including the space after the last brace.
TEST_F(PacketLog, SentCancelIsTwoRecordsByteForByte) {
  // Level 5 takes DebugVerbose records; level 4 does not.
  Open(5);
  Header h;
  h.messageId = 3;
  h.functionId = Header::CANCEL_REQUEST;
  // The body of a cancel is just its 4-byte request id.
  h.dataLength = 4;
  CancelRequest c;
  c.requestId = 7;
  const char* category = "usb.protocol.encode.Interface.CancelRequest";
  usblogging::Log(category, h);
  usblogging::Log(category, c);
  std::vector<std::string> lines = Messages(ReadFile(m_path), category);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(
      R"({ "packetType": "tusb", "data": { "messageId": "3", "functionId": "CancelRequest", "dataLength": "4" } } )",
      lines[0]);
  EXPECT_EQ(R"({ "packetType": "tusb", "data": { "requestId": "7" } } )", lines[1]);
}

// Record returns the text directly, so no log is opened. Only the part from the URB header to the
// end is matched. An IN request carries no data: its buffer prints the wanted length 18 with the
// value "null". Spacing counts too, as in the missing space before the brace that closes the
// header.
TEST_F(PacketLog, ControlTransferUrbPrintsItsHeaderThenItsBody) {
  EXPECT_NE(std::string::npos,
            usblogging::Record(TransferRequest(ControlUrb(), 18))
                .find(R"("urbHeader": { "size": "24", "function": "controlTransfer", "noAck": "0", "requestId": "5"}, )"
                      R"("urbControlTransfer": { "pipeHandle": "0", "transferFlags": "8", )"
                      R"("setupPacket": "80 06 00 01 00 00 12 00" }, )"
                      R"("outputBuffer": { "bufferLength": "18", "bufferValue": "null" } } } )"));
}

// A device text is the peer's: it cannot forge a line, close a record early
// or be read as a format.
TEST_F(PacketLog, DeviceTextStaysInsideItsRecordAndItsLine) {
  Open(5);
  // One text with every kind of trouble: a quote and braces that could close the record, a newline
  // that could start a forged line, printf conversions, a backslash and a control character.
  const std::string text = "a\"b\nc%s%n\\ } } {\x01";
  usblogging::Log("usb.protocol.encode.Interface.QueryDeviceText", QueryDeviceTextResponse(0, text));
  std::string log = ReadFile(m_path);
  // The only newline is the one ending the log line, so the one inside the text was escaped.
  ASSERT_EQ(1, std::count(log.begin(), log.end(), '\n'));
  EXPECT_NE(std::string::npos, log.find(R"("text": "a\"b\u000ac%s%n\\ } } {\u0001" } } )"));
}

TEST_F(PacketLog, NothingIsBuiltBelowDebugVerbose) {
  Open(4);
  // The counter runs for the whole process and other tests add to it, so only differences from
  // this value mean anything.
  uint64_t before = usblogging::RecordsBuilt();
  usblogging::Log("usb.protocol.encode.Interface.SendRequest", TransferRequest(ControlUrb(), 18));
  usblogging::Log("usb.protocol.encode.Interface.ProcessOp", Header());
  // Checks the cost and not just the output: an empty file alone would also result from building
  // each record and then discarding it.
  EXPECT_EQ(before, usblogging::RecordsBuilt());
  EXPECT_EQ("", ReadFile(m_path));
  // Closes the first log before Open creates the second.
  m_log.reset();
  Open(5);
  usblogging::Log("usb.protocol.encode.Interface.ProcessOp", Header());
  // The same header call now counts once, which shows that the counter does move and the unchanged
  // value above was no accident.
  EXPECT_EQ(before + 1, usblogging::RecordsBuilt());
}

// Python's json module reads the records, so they are judged by an independent parser and not by
// string comparison alone. Each record comes back as one line of path="value" pairs in their
// original order, with [] marking array elements without an index.
TEST(PacketLogRecords, ParseAsJsonWithTheProtocolsKeysInOrder) {
  Header add;
  add.messageId = 1;
  // This id has no name in the log, so the record is expected to show an empty functionId while
  // still printing the other fields.
  add.functionId = Header::ADD_DEVICE_EVENT;
  add.dataLength = 11;
  CancelRequest cancel;
  cancel.requestId = 7;
  const uint8_t port[] = {0xde, 0xad, 0xbe, 0xef};
  Urb bulk(Urb::BULK_OR_INTERRUPT_TRANSFER);
  // The size is never set or computed for this URB, so its record shows 0.
  bulk.requestId = 9;
  *bulk.GetBody<usb::UrbBulkOrInterruptTransfer>() = {2, 2};
  // Unlike the vendor device request further down, this function prints only the URB header.
  Urb vendorInterface(Urb::VENDOR_INTERFACE);
  vendorInterface.requestId = 3;
  Urb config = ParseUrb("urb_select_configuration");
  // Appended after parsing, so nothing recomputes the sizes: the record keeps URB size 65 and
  // total length 25. Type 0x21 has no printed body, so only its header appears, with the type as
  // 33.
  config.GetBody<usb::UrbSelectConfiguration>()->descriptors.push_back(usb::UrbDescriptor::OfType(0x21));

  // Both strings belong to one case; a case's position in the array is what pairs it with its line
  // of output later on.
  struct Case {
    std::string record;
    std::string flattened;
  } cases[] = {
      {usblogging::Record(add), R"(packetType="tusb"; data.messageId="1"; data.functionId=""; data.dataLength="11")"},
      {usblogging::Record(cancel), R"(packetType="tusb"; data.requestId="7")"},
      {usblogging::Record(QueryDeviceTextRequest(1, 0x409)),
       R"(packetType="tusb"; data.textType="locationInformation"; data.localId="1033")"},
      {usblogging::Record(QueryDeviceTextRequest(7, 0)),
       R"(packetType="tusb"; data.textType="unknown"; data.localId="0")"},
      {usblogging::Record(QueryDeviceTextResponse(0x80000001, "Stick \"8\" 100%")),
       R"(packetType="tusb"; data.result="2147483649"; data.length="38"; data.text="Stick \"8\" 100%")"},
      {usblogging::Record(IOControlRequest(0x00220013, Payload(), 4, 9)),
       R"(packetType="tusb"; data.controlCode="internalUsbGetPortStatus"; data.inputBuffer.bufferLength="0"; )"
       R"(data.inputBuffer.bufferValue=""; data.outputBufferSize="4"; data.requestId="9")"},
      {usblogging::Record(IOControlRequest(0x00220020, Payload(), 0, 1)),
       R"(packetType="tusb"; data.controlCode=""; data.inputBuffer.bufferLength="0"; data.inputBuffer.bufferValue=""; )"
       R"(data.outputBufferSize="0"; data.requestId="1")"},
      {usblogging::Record(IOControlResponse(5, Payload::View(port, 4))),
       R"(packetType="tusb"; data.requestId="5"; data.result="0"; data.outputBufferSize="4"; )"
       R"(data.outputBuffer.bufferLength="4"; data.outputBuffer.bufferValue="de ad be ef")"},
      {usblogging::Record(TransferRequest(bulk, Payload::View("\x01\xab", 2))),
       R"(packetType="tusb"; data.transferDirection="OUT"; data.urbHeader.size="0"; )"
       R"(data.urbHeader.function="bulkOrInterruptTransfer"; data.urbHeader.noAck="0"; data.urbHeader.requestId="9"; )"
       R"(data.urbBulkOrInterruptTransfer.pipeHandle="2"; data.urbBulkOrInterruptTransfer.transferFlags="2"; )"
       R"(data.outputBuffer.bufferLength="2"; data.outputBuffer.bufferValue="01 ab")"},
      {usblogging::Record(TransferResponse(TransferRequest::OUT, 6, usb::UrbResult(9), 0, 5, Payload())),
       R"(packetType="tusb"; data.transferDirection="OUT"; data.requestId="6"; data.resultHeader.size="0"; )"
       R"(data.resultHeader.status="0"; data.function="bulkOrInterruptTransfer"; data.result="0"; )"
       R"(data.outputBufferSize="5"; data.outputBuffer.bufferLength="0"; data.outputBuffer.bufferValue="null")"},
      {usblogging::Record(InitRequest({1, 0}, 0, {"class=8"})),
       R"(packetType="tusb"; data.Version major="1"; data.Version minor="0"; data.Capabilities="0")"},
      {usblogging::Record(vendorInterface),
       R"(packetType="tusb"; data.urbHeader.size="0"; data.urbHeader.function="vendorInterface"; )"
       R"(data.urbHeader.noAck="0"; data.urbHeader.requestId="3")"},
      {usblogging::Record(Urb(45)),
       R"(packetType="tusb"; data.urbHeader.size="0"; data.urbHeader.function=""; data.urbHeader.noAck="0"; )"
       R"(data.urbHeader.requestId="0")"},
      {usblogging::Record(config),
       R"(packetType="tusb"; data.urbHeader.size="65"; data.urbHeader.function="selectConfiguration"; )"
       R"(data.urbHeader.noAck="0"; data.urbHeader.requestId="6"; )"
       R"(data.urbSelectConfiguration.configurationDescriptorIsValid="1"; )"
       R"(data.urbSelectConfiguration.numInterfaces="1"; )"
       R"(data.urbSelectConfiguration.interfaceInformation[].length="24"; )"
       R"(data.urbSelectConfiguration.interfaceInformation[].numberOfPipesExpected="1"; )"
       R"(data.urbSelectConfiguration.interfaceInformation[].interfaceNumber="0"; )"
       R"(data.urbSelectConfiguration.interfaceInformation[].alternateSetting="0"; )"
       R"(data.urbSelectConfiguration.interfaceInformation[].numberOfPipes="1"; )"
       R"(data.urbSelectConfiguration.interfaceInformation[].urbPipeInformation[].maximumPacketSize="512"; )"
       R"(data.urbSelectConfiguration.interfaceInformation[].urbPipeInformation[].maximumTransferSize="4096"; )"
       R"(data.urbSelectConfiguration.interfaceInformation[].urbPipeInformation[].pipeFlags="0"; )"
       R"(data.urbSelectConfiguration.descriptors[].descriptorHeader.length="9"; )"
       R"(data.urbSelectConfiguration.descriptors[].descriptorHeader.descriptorType="2"; )"
       R"(data.urbSelectConfiguration.descriptors[].configurationDescriptor.totalLength="25"; )"
       R"(data.urbSelectConfiguration.descriptors[].configurationDescriptor.numInterfaces="1"; )"
       R"(data.urbSelectConfiguration.descriptors[].configurationDescriptor.configurationValue="1"; )"
       R"(data.urbSelectConfiguration.descriptors[].configurationDescriptor.="0"; )"
       R"(data.urbSelectConfiguration.descriptors[].configurationDescriptor.attributes="128"; )"
       R"(data.urbSelectConfiguration.descriptors[].configurationDescriptor.maxPower="50"; )"
       R"(data.urbSelectConfiguration.descriptors[].descriptorHeader.length="9"; )"
       R"(data.urbSelectConfiguration.descriptors[].descriptorHeader.descriptorType="4"; )"
       R"(data.urbSelectConfiguration.descriptors[].interfaceDescriptor.interfaceNumber="0"; )"
       R"(data.urbSelectConfiguration.descriptors[].interfaceDescriptor.alternateSetting="0"; )"
       R"(data.urbSelectConfiguration.descriptors[].interfaceDescriptor.numEndpoints="1"; )"
       R"(data.urbSelectConfiguration.descriptors[].interfaceDescriptor.interfaceClass="8"; )"
       R"(data.urbSelectConfiguration.descriptors[].interfaceDescriptor.interfaceSubClass="6"; )"
       R"(data.urbSelectConfiguration.descriptors[].interfaceDescriptor.interfaceProtocol="80"; )"
       R"(data.urbSelectConfiguration.descriptors[].interfaceDescriptor.interface="0"; )"
       R"(data.urbSelectConfiguration.descriptors[].descriptorHeader.length="7"; )"
       R"(data.urbSelectConfiguration.descriptors[].descriptorHeader.descriptorType="5"; )"
       R"(data.urbSelectConfiguration.descriptors[].endpointDescriptor.endpointAddress="129"; )"
       R"(data.urbSelectConfiguration.descriptors[].endpointDescriptor.attributes="2"; )"
       R"(data.urbSelectConfiguration.descriptors[].endpointDescriptor.maxPacketSize="512"; )"
       R"(data.urbSelectConfiguration.descriptors[].endpointDescriptor.interval="0"; )"
       R"(data.urbSelectConfiguration.descriptors[].descriptorHeader.length="2"; )"
       R"(data.urbSelectConfiguration.descriptors[].descriptorHeader.descriptorType="33")"},
      {usblogging::Record(ParseUrb("urb_select_interface")),
       R"(packetType="tusb"; data.urbHeader.size="48"; data.urbHeader.function="selectInterface"; )"
       R"(data.urbHeader.noAck="0"; data.urbHeader.requestId="4"; data.urbSelectInterface.configurationHandle="17"; )"
       R"(data.urbSelectInterface.interfaceInformation.length="36"; )"
       R"(data.urbSelectInterface.interfaceInformation.numberOfPipesExpected="2"; )"
       R"(data.urbSelectInterface.interfaceInformation.interfaceNumber="1"; )"
       R"(data.urbSelectInterface.interfaceInformation.alternateSetting="0"; )"
       R"(data.urbSelectInterface.interfaceInformation.numberOfPipes="2"; )"
       R"(data.urbSelectInterface.interfaceInformation.urbPipeInformation[].maximumPacketSize="64"; )"
       R"(data.urbSelectInterface.interfaceInformation.urbPipeInformation[].maximumTransferSize="4096"; )"
       R"(data.urbSelectInterface.interfaceInformation.urbPipeInformation[].pipeFlags="0"; )"
       R"(data.urbSelectInterface.interfaceInformation.urbPipeInformation[].maximumPacketSize="512"; )"
       R"(data.urbSelectInterface.interfaceInformation.urbPipeInformation[].maximumTransferSize="65536"; )"
       R"(data.urbSelectInterface.interfaceInformation.urbPipeInformation[].pipeFlags="1")"},
      {usblogging::Record(ParseUrb("urb_isoch")),
       R"(packetType="tusb"; data.urbHeader.size="55"; data.urbHeader.function="isochTransfer"; )"
       R"(data.urbHeader.noAck="0"; data.urbHeader.requestId="8"; data.urbIsochTransfer.pipeHandle="385"; )"
       R"(data.urbIsochTransfer.transferFlags="4"; data.urbIsochTransfer.numberOfPackets="2"; )"
       R"(data.urbIsochTransfer.errorCount="0"; data.urbIsochTransfer.startFrame="100")"},
      {usblogging::Record(ParseUrb("urb_descriptor_request")),
       R"(packetType="tusb"; data.urbHeader.size="12"; data.urbHeader.function="getDescriptorFromDevice"; )"
       R"(data.urbHeader.noAck="0"; data.urbHeader.requestId="9"; data.urbControlDescriptorRequest.index="0"; )"
       R"x(data.urbControlDescriptorRequest.descriptorType="CONFIGURATION_DESCRIPTOR(0x02)"; )x"
       R"(data.urbControlDescriptorRequest.languageId="1033")"},
      {usblogging::Record(ParseUrb("urb_vendor")),
       R"(packetType="tusb"; data.urbHeader.size="20"; data.urbHeader.function="vendorDevice"; )"
       R"(data.urbHeader.noAck="0"; data.urbHeader.requestId="12"; data.urbControlVendorClassRequest.transferFlags="1"; )"
       R"(data.urbControlVendorClassRequest.request="81"; data.urbControlVendorClassRequest.value="4660"; )"
       R"(data.urbControlVendorClassRequest.index="7")"},
      {usblogging::Record(ParseUrb("urb_os_feature")),
       R"(packetType="tusb"; data.urbHeader.size="16"; data.urbHeader.function="osFeatureDescriptorRequest"; )"
       R"(data.urbHeader.noAck="0"; data.urbHeader.requestId="13"; data.osFeatureDescriptorRequest.recipient="1"; )"
       R"(data.osFeatureDescriptorRequest.interfaceNumber="2"; data.osFeatureDescriptorRequest.msPageIndex="3"; )"
       R"(data.osFeatureDescriptorRequest.msFeatureDescriptorIndex="1029")"},
      {usblogging::Record(ParseUrb("urb_control_ex")),
       R"(packetType="tusb"; data.urbHeader.size="28"; data.urbHeader.function="controlTransferEx"; )"
       R"(data.urbHeader.noAck="0"; data.urbHeader.requestId="14"; data.urbControlTransferEx.pipeHandle="0"; )"
       R"(data.urbControlTransferEx.transferFlags="8"; data.urbControlTransferEx.timeout="5000"; )"
       R"(data.urbControlTransferEx.setupPacket="80 06 00 01 00 00 12 00")"},
  };  // namespace
  std::string dir = TempDir();
  std::string path = dir + "/records";
  {
    // The inner scope closes the stream, and so flushes it, before Python opens the file. One
    // record per line works because a record never contains a raw newline.
    std::ofstream f(path);
    for (const Case& c : cases) f << c.record << "\n";
  }
  // USB_FLATTEN_PY is joined to its neighbours as a string literal, so the build must define it as
  // a quoted path. The command goes through a shell; the temporary path has no characters that
  // need quoting.
  FILE* p = popen(("python3 " USB_FLATTEN_PY " " + path).c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::vector<std::string> flattened;
  // Room for 16383 characters. fgets would return a longer line in pieces, which would raise the
  // line count and fail the size check below.
  char line[1 << 14];
  while (fgets(line, sizeof line, p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    flattened.push_back(l);
  }
  // Called only after the output is read to its end. It returns the script's exit status, so a
  // record Python cannot parse fails here if the script exits with an error. The check is not
  // fatal, so the files are still removed.
  EXPECT_EQ(0, pclose(p));
  unlink(path.c_str());
  rmdir(dir.c_str());
  // Fatal, because the loop below indexes cases by the number of lines received.
  ASSERT_EQ(std::size(cases), flattened.size());
  for (size_t i = 0; i < flattened.size(); ++i) {
    SCOPED_TRACE(cases[i].record);
    EXPECT_EQ(cases[i].flattened, flattened[i]);
  }
}

// Pins the spelling of names that readers of the log search for, including irregular capitals.
// Unknown values give an empty string, not null, so callers can print the result directly.
TEST(PacketLogRecords, NamesOfIdsCodesAndTypes) {
  EXPECT_EQ("TransferResponse", usblogging::LogStringFunctionId(Header::TRANSFER_RSP));
  EXPECT_EQ("RetractDevice", usblogging::LogStringFunctionId(Header::RETRACT_DEVICE));
  // The device id has a name and the similar event id does not, so the two must not be mapped
  // together.
  EXPECT_EQ("", usblogging::LogStringFunctionId(Header::RETRACT_DEVICE_EVENT));
  // 22 is 0x16, and the capital X belongs to the expected name.
  EXPECT_STREQ("Reserved0X0016", usblogging::UrbFunctionName(22));
  EXPECT_STREQ("ClassInterface", usblogging::UrbFunctionName(27));
  EXPECT_STREQ("syncResetPipe", usblogging::UrbFunctionName(48));
  // Unnamed ids occur both inside the range, such as 47 just before syncResetPipe, and after it,
  // such as 51. A table indexed by function needs entries for the gaps.
  EXPECT_STREQ("", usblogging::UrbFunctionName(47));
  EXPECT_STREQ("", usblogging::UrbFunctionName(51));
  EXPECT_STREQ("tsusbgdIoctlUsbdiQueryBusTime", usblogging::ControlCodeName(0x00224000));
  // A known type shows its value as two hex digits, an unknown one in decimal: 5 gives 0x05, but
  // 0x21 gives 33.
  EXPECT_EQ("ENDPOINT_DESCRIPTOR(0x05)", usblogging::DescriptorTypeName(5));
  EXPECT_EQ("UNKNOWN_DESCRIPTOR(33)", usblogging::DescriptorTypeName(0x21));
}

}  // namespace
