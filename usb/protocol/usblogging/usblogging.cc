/*
 * Turns USB messages and URBs into records of JSON-style text and writes them to the process log
 * at the verbose debug level. A Log overload hands its message to Write, which checks the level
 * and calls the matching Record overload; Record gives Build a function that appends the message's
 * pairs, and Build puts the common envelope around them. Everything is appended in order to one
 * string, and each caller says through its "first" argument whether a comma must come before the
 * new element. Scalar values, numbers included, are written as quoted strings. The one piece of
 * shared state is a count of the records built.
 */
#include "usb/protocol/usblogging/usblogging.h"

#include <cstdio>

#include "framework/logging/processlogfile.h"

namespace usb::protocol::usblogging {

namespace {

// Raised by Build alone, so it counts records made by direct Record calls as well as those made
// for the log.
uint64_t g_recordsBuilt = 0;

// Indexed by a value from 0 to 15, which is why callers split a byte into c >> 4 and c & 15 first.
const char kHex[] = "0123456789abcdef";

// The string is not inspected, so the caller must keep track: true for the first element after an
// opening brace or bracket, false after that. A wrong value gives a leading comma or a missing
// one.
void Separator(std::string& s, bool first) {
  if (!first) s += ", ";
}

// Quotes, backslashes and control characters escaped as JSON escapes them;
// every other byte (UTF-8 included) as it is.
void AppendEscaped(std::string& s, const std::string& text) {
  // Taken as unsigned char so that UTF-8 bytes from 0x80 up do not turn negative where char is
  // signed; they would then pass the test below 0x20 and give a wrong index into kHex.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      s += '\\';
      s += char(c);
    } else if (c < 0x20 || c == 0x7F) {
      s += "\\u00";
      s += kHex[c >> 4];
      s += kHex[c & 15];
    } else {
      s += char(c);
    }
  }
}

// A pair whose value is already safe (numbers, names, hexadecimal).
void Pair(std::string& s, const char* key, const std::string& value, bool first) {
  Separator(s, first);
  s += '"';
  s += key;
  s += "\": \"";
  s += value;
  s += '"';
}

// Leaves the object open: the next pair must be passed first = true, and the caller must end it
// with CloseObject.
void OpenObject(std::string& s, const char* key, bool first) {
  Separator(s, first);
  s += '"';
  s += key;
  s += "\": { ";
}

void CloseObject(std::string& s) { s += " }"; }

// Elements of a list have no key, so callers write their commas with Separator and their braces by
// hand, and end the list with CloseList.
void OpenList(std::string& s, const char* key, bool first) {
  Separator(s, first);
  s += '"';
  s += key;
  s += "\": [ ";
}

void CloseList(std::string& s) { s += " ]"; }

// Two lowercase digits per byte with a space between bytes: 0x0A 0xFF gives "0a ff", and n = 0
// gives an empty string without reading bytes.
std::string Hex(const uint8_t* bytes, uint64_t n) {
  std::string out;
  // Two digits and a space per byte is one character more than needed, so the string does not grow
  // while it is filled.
  out.reserve(size_t(n) * 3);
  for (uint64_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// Length and value are separate arguments because they need not agree: a length can be logged with
// the value "null" when there are no bytes to show. The value goes through Pair unescaped, so it
// must be hexadecimal or a fixed word.
void Buffer(std::string& s, const char* key, uint64_t length, const std::string& value, bool first) {
  OpenObject(s, key, first);
  Pair(s, "bufferLength", std::to_string(length), true);
  Pair(s, "bufferValue", value, false);
  CloseObject(s);
}

// Appends one list element, without key or comma; the caller has to call Separator first. The
// header part is written for every type, the second object just for the three types whose fields
// are laid out below.
void AppendDescriptor(std::string& s, const UrbDescriptor& d) {
  s += "{ ";
  OpenObject(s, "descriptorHeader", true);
  AppendString(s, "length", d.length, true);
  AppendString(s, "descriptorType", d.descriptorType, false);
  CloseObject(s);
  // These bytes start after length and type, so f[0] is the third byte of the descriptor on the
  // wire.
  const auto& f = d.fields;
  switch (d.descriptorType) {
    case UrbDescriptor::INTERFACE:
      OpenObject(s, "interfaceDescriptor", false);
      AppendString(s, "interfaceNumber", f[0], true);
      AppendString(s, "alternateSetting", f[1], false);
      AppendString(s, "numEndpoints", f[2], false);
      AppendString(s, "interfaceClass", f[3], false);
      AppendString(s, "interfaceSubClass", f[4], false);
      AppendString(s, "interfaceProtocol", f[5], false);
      AppendString(s, "interface", f[6], false);
      CloseObject(s);
      break;
    case UrbDescriptor::ENDPOINT:
      OpenObject(s, "endpointDescriptor", false);
      AppendString(s, "endpointAddress", f[0], true);
      AppendString(s, "attributes", f[1], false);
      // Takes up f[2] and f[3], so the interval follows at f[4].
      AppendString(s, "maxPacketSize", d.MaxPacketSize(), false);
      AppendString(s, "interval", f[4], false);
      CloseObject(s);
      break;
    case UrbDescriptor::CONFIGURATION:
      OpenObject(s, "configurationDescriptor", false);
      // Takes up f[0] and f[1], so the single-byte fields start at f[2].
      AppendString(s, "totalLength", d.TotalLength(), true);
      AppendString(s, "numInterfaces", f[2], false);
      AppendString(s, "configurationValue", f[3], false);
      // The string index goes under the empty key.
      AppendString(s, "", f[4], false);
      AppendString(s, "attributes", f[5], false);
      AppendString(s, "maxPower", f[6], false);
      CloseObject(s);
      break;
    // Device, string and unknown types end here, with their length and type as the whole entry.
    default:
      break;
  }
  s += " }";
}

// The pairs function is a plain pointer, so the lambdas passed in must not capture; they get the
// message as an argument instead. Callers name M explicitly because it cannot be deduced from a
// lambda.
template <class M>
std::string Build(const M& m, void (*pairs)(std::string&, const M&)) {
  ++g_recordsBuilt;
  // Opens two objects, the envelope and its "data"; the closing text below must match them. The
  // pairs function starts inside "data", so its first element is passed first = true.
  std::string s = "{ \"packetType\": \"tusb\", \"data\": { ";
  pairs(s, m);
  s += " } } ";
  return s;
}

template <class M>
void Write(const char* category, const M& m) {
  // Tested before the record is built, so with the level off a message costs neither the
  // formatting nor the hexadecimal dump of its payload, and the record count stays as it was.
  if (!logging::ProcessLogFile::IsEnabled(logging::LogFile::DEBUG_VERBOSE)) return;
  std::string record = Record(m);
  // The record is passed as an argument to "%s", not as the format, because device text in it may
  // contain percent signs.
  logging::ProcessLogFile::DebugVerbose(category, "%s", record.c_str());
}

}  // namespace

// Lets a caller see whether a call to Log did any formatting: the count does not move when the
// level is off.
uint64_t RecordsBuilt() { return g_recordsBuilt; }

// ---- Names ----

std::string LogStringFunctionId(uint32_t functionId) {
  // Responses have ids of their own, so the name alone tells a request from its answer. An unknown
  // id gives an empty string, and the record keeps the key with an empty value.
  switch (functionId) {
    case Header::CANCEL_REQUEST:
      return "CancelRequest";
    case Header::IO_CONTROL:
      return "IoControl";
    case Header::QUERY_DEVICE_TEXT:
      return "QueryDeviceText";
    case Header::TRANSFER_REQUEST:
      return "TransferRequest";
    case Header::RETRACT_DEVICE:
      return "RetractDevice";
    case Header::IO_CONTROL_RSP:
      return "IoControlResponse";
    case Header::QUERY_DEVICE_TEXT_RSP:
      return "QueryDeviceTextResponse";
    case Header::TRANSFER_RSP:
      return "TransferResponse";
    default:
      return "";
  }
}

// Returns an empty string, not nullptr, for a function without a name, because callers turn the
// result into a std::string.
const char* UrbFunctionName(uint16_t function) {
  // Indexed by the function number, so the order must follow the enum in Urb. The five empty names
  // hold the places of 43 to 47, which the enum leaves out; without them syncResetPipe would not
  // stand at 48.
  static const char* const names[Urb::CONTROL_TRANSFER_EX + 1] = {
      "selectConfiguration",
      "selectInterface",
      "abortPipe",
      "takeFrameLengthControl",
      "releaseFrameLengthControl",
      "getFrameLength",
      "setFrameLength",
      "getCurrentFrameNumber",
      "controlTransfer",
      "bulkOrInterruptTransfer",
      "isochTransfer",
      "getDescriptorFromDevice",
      "setDescriptorToDevice",
      "setFeatureToDevice",
      "setFeatureToInterface",
      "setFeatureToEndpoint",
      "clearFeatureToDevice",
      "clearFeatureToInterface",
      "clearFeatureToEndpoint",
      "getStatusFromDevice",
      "getStatusFromInterface",
      "getStatusFromEndpoint",
      "Reserved0X0016",
      "vendorDevice",
      "vendorInterface",
      "vendorEndpoint",
      "classDevice",
      "ClassInterface",
      "ClassEndpoint",
      "reserve0X001D",
      "syncResetPipeAndClearStall",
      "classOther",
      "vendorOther",
      "getStatusFromOther",
      "clearFeatureToOther",
      "setFeatureToOther",
      "getDescriptorFromEndpoint",
      "setDescriptorToEndpoint",
      "getConfiguration",
      "getInterface",
      "getDescriptorFromInterface",
      "setDescriptorToInterface",
      "osFeatureDescriptorRequest",
      "",
      "",
      "",
      "",
      "",
      "syncResetPipe",
      "syncClearStall",
      "controlTransferEx",
  };
  // The bound is checked before the table is read: 50 gives the last entry, 51 and above give an
  // empty string.
  return function <= Urb::CONTROL_TRANSFER_EX ? names[function] : "";
}

// Unknown codes give an empty string and not nullptr, as the result goes into a std::string.
const char* ControlCodeName(uint32_t ioControlCode) {
  switch (ioControlCode) {
    case IOControlRequest::INTERNAL_USB_RESET_PORT:
      return "internalUsbResetPort";
    case IOControlRequest::INTERNAL_USB_GET_PORT_STATUS:
      return "internalUsbGetPortStatus";
    case IOControlRequest::INTERNAL_USB_GET_HUB_COUNT:
      return "internalUsbGetHubCount";
    case IOControlRequest::INTERNAL_USB_CYCLE_PORT:
      return "internalUsbCyclePort";
    case IOControlRequest::INTERNAL_USB_GET_BUS_INFO:
      return "internalUsbGetBusInfo";
    case IOControlRequest::INTERNAL_USB_GET_CONTROLLER_NAME:
      return "internalUsbGetControllerName";
    case IOControlRequest::QUERY_BUS_TIME:
      return "tsusbgdIoctlUsbdiQueryBusTime";
    default:
      return "";
  }
}

std::string DescriptorTypeName(uint8_t descriptorType) {
  switch (descriptorType) {
    case UrbDescriptor::DEVICE:
      return "DEVICE_DESCRIPTOR(0x01)";
    case UrbDescriptor::CONFIGURATION:
      return "CONFIGURATION_DESCRIPTOR(0x02)";
    case UrbDescriptor::STRING:
      return "STRING_DESCRIPTOR(0x03)";
    case UrbDescriptor::INTERFACE:
      return "INTERFACE_DESCRIPTOR(0x04)";
    case UrbDescriptor::ENDPOINT:
      return "ENDPOINT_DESCRIPTOR(0x05)";
    default:
      // The number is kept in decimal so that an unknown type can still be identified: 33 gives
      // "UNKNOWN_DESCRIPTOR(33)".
      return "UNKNOWN_DESCRIPTOR(" + std::to_string(descriptorType) + ")";
  }
}

// ---- Pairs ----

void AppendString(std::string& s, const char* key, const std::string& text, bool first) {
  // Same form as Pair, except that the text is escaped; this is the overload for text that does
  // not come from a fixed set of names. The key is written as it is, so it must not need escaping.
  Separator(s, first);
  s += '"';
  s += key;
  s += "\": \"";
  AppendEscaped(s, text);
  s += '"';
}

// std::to_string makes this a decimal number; appending the uint8_t itself would add a character.
void AppendString(std::string& s, const char* key, uint8_t value, bool first) {
  Pair(s, key, std::to_string(value), first);
}

void AppendString(std::string& s, const char* key, uint16_t value, bool first) {
  Pair(s, key, std::to_string(value), first);
}

void AppendString(std::string& s, const char* key, uint32_t value, bool first) {
  Pair(s, key, std::to_string(value), first);
}

void AppendString(std::string& s, const char* key, const Payload& buffer, bool first) {
  // An absent payload is logged as length 0 with the value "null", which sets it apart from one
  // that is present but empty, logged as length 0 with an empty value.
  if (!buffer.IsPresent()) return Buffer(s, key, 0, "null", first);
  Buffer(s, key, buffer.Size(), Hex(buffer.Data(), buffer.Size()), first);
}

void AppendString(std::string& s, const char* key, const SetupPacket& setup, bool first) {
  Pair(s, key, Hex(setup.data(), setup.size()), first);
}

namespace {

// Writes the pairs without braces or key, so that it serves both the named object of a
// select-interface body and the unnamed list elements of a select-configuration body.
void InterfacePairs(std::string& s, const UrbInterfaceInformation& info) {
  AppendString(s, "length", info.length, true);
  AppendString(s, "numberOfPipesExpected", info.numberOfPipesExpected, false);
  AppendString(s, "interfaceNumber", info.interfaceNumber, false);
  AppendString(s, "alternateSetting", info.alternateSetting, false);
  // Logs the stored count, not the size of the list below; the two can differ until the URB is
  // serialised.
  AppendString(s, "numberOfPipes", info.numberOfPipes, false);
  OpenList(s, "urbPipeInformation", false);
  bool firstPipe = true;
  for (const UrbPipeInformation& p : info.urbPipeInformation) {
    Separator(s, firstPipe);
    firstPipe = false;
    s += "{ ";
    AppendString(s, "maximumPacketSize", p.maximumPacketSize, true);
    AppendString(s, "maximumTransferSize", p.maximumTransferSize, false);
    AppendString(s, "pipeFlags", p.pipeFlags, false);
    s += " }";
  }
  CloseList(s);
}

}  // namespace

// The keyed form, used where the interface is a member of an object and not an element of a list.
void AppendString(std::string& s, const char* key, const UrbInterfaceInformation& info, bool first) {
  OpenObject(s, key, first);
  InterfacePairs(s, info);
  CloseObject(s);
}

void AppendString(std::string& s, const char* key, const UrbSelectConfiguration& body, bool first) {
  OpenObject(s, key, first);
  // The cast picks the uint8_t overload and logs 0 or 1; a plain bool would convert equally well
  // to each integer width and make the call ambiguous.
  AppendString(s, "configurationDescriptorIsValid", uint8_t(body.configurationDescriptorIsValid), true);
  AppendString(s, "numInterfaces", body.numInterfaces, false);
  OpenList(s, "interfaceInformation", false);
  bool firstElement = true;
  for (const UrbInterfaceInformation& i : body.interfaceInformation) {
    Separator(s, firstElement);
    firstElement = false;
    s += "{ ";
    InterfacePairs(s, i);
    s += " }";
  }
  CloseList(s);
  // Written even when there are no descriptors, so the key is present with an empty list.
  OpenList(s, "descriptors", false);
  // Reset because the interface loop above clears it; otherwise the first descriptor would get a
  // leading comma.
  firstElement = true;
  for (const UrbDescriptor& d : body.descriptors) {
    Separator(s, firstElement);
    firstElement = false;
    AppendDescriptor(s, d);
  }
  CloseList(s);
  CloseObject(s);
}

void AppendUrbFunctionString(std::string& s, uint16_t function, bool first) {
  Pair(s, "function", UrbFunctionName(function), first);
}

// Appends the header object and then, beside it and not inside it, at most one object for the
// body. The caller must have an object open for both. Bodies with no branch here, such as pipe,
// feature and status requests, leave just the header, whose function name still tells what was
// asked.
void AppendUrb(std::string& s, const Urb& urb, bool first) {
  OpenObject(s, "urbHeader", first);
  // The stored field, which parsing fills from the wire and Serialize computes; a new URB that has
  // been through neither shows its default, 0.
  AppendString(s, "size", urb.size, true);
  AppendUrbFunctionString(s, urb.Function(), false);
  AppendString(s, "noAck", uint8_t(urb.noAck), false);
  AppendString(s, "requestId", urb.requestId, false);
  s += "}";
  // The body variant holds one alternative at a time, so at most one GetBody call in this chain
  // gives a pointer and the order of the branches does not matter.
  if (const auto* b = urb.GetBody<UrbSelectConfiguration>()) {
    AppendString(s, "urbSelectConfiguration", *b, false);
  } else if (const auto* b = urb.GetBody<UrbSelectInterface>()) {
    OpenObject(s, "urbSelectInterface", false);
    AppendString(s, "configurationHandle", b->configurationHandle, true);
    AppendString(s, "interfaceInformation", b->interfaceInformation, false);
    CloseObject(s);
  } else if (const auto* b = urb.GetBody<UrbControlTransfer>()) {
    OpenObject(s, "urbControlTransfer", false);
    AppendString(s, "pipeHandle", b->pipeHandle, true);
    AppendString(s, "transferFlags", b->transferFlags, false);
    AppendString(s, "setupPacket", b->setupPacket, false);
    CloseObject(s);
  } else if (const auto* b = urb.GetBody<UrbBulkOrInterruptTransfer>()) {
    OpenObject(s, "urbBulkOrInterruptTransfer", false);
    AppendString(s, "pipeHandle", b->pipeHandle, true);
    AppendString(s, "transferFlags", b->transferFlags, false);
    CloseObject(s);
  } else if (const auto* b = urb.GetBody<UrbIsochTransfer>()) {
    // The counts stand in for the packets: neither the packet descriptors nor their data are
    // written, which keeps the record short for a transfer of many packets.
    OpenObject(s, "urbIsochTransfer", false);
    AppendString(s, "pipeHandle", b->pipeHandle, true);
    AppendString(s, "transferFlags", b->transferFlags, false);
    AppendString(s, "numberOfPackets", b->numberOfPackets, false);
    AppendString(s, "errorCount", b->errorCount, false);
    AppendString(s, "startFrame", b->startFrame, false);
    CloseObject(s);
  } else if (const auto* b = urb.GetBody<UrbControlDescriptorRequest>();
             b && urb.Function() == Urb::GET_DESCRIPTOR_FROM_DEVICE) {
    // The function is tested as well as the body type, so a descriptor request with another
    // function is logged by its header alone.
    OpenObject(s, "urbControlDescriptorRequest", false);
    AppendString(s, "index", b->index, true);
    Pair(s, "descriptorType", DescriptorTypeName(b->descriptorType), false);
    AppendString(s, "languageId", b->languageId, false);
    CloseObject(s);
  } else if (const auto* b = urb.GetBody<UrbControlVendorClassRequest>(); b && urb.Function() == Urb::VENDOR_DEVICE) {
    // Restricted to one function in the same way: class requests and vendor requests to other
    // recipients get the header alone.
    OpenObject(s, "urbControlVendorClassRequest", false);
    AppendString(s, "transferFlags", b->transferFlags, true);
    AppendString(s, "request", b->request, false);
    AppendString(s, "value", b->value, false);
    AppendString(s, "index", b->index, false);
    CloseObject(s);
  } else if (const auto* b = urb.GetBody<UrbOsFeatureDescriptorRequest>()) {
    OpenObject(s, "osFeatureDescriptorRequest", false);
    AppendString(s, "recipient", b->recipient, true);
    AppendString(s, "interfaceNumber", b->interfaceNumber, false);
    AppendString(s, "msPageIndex", b->msPageIndex, false);
    AppendString(s, "msFeatureDescriptorIndex", b->msFeatureDescriptorIndex, false);
    CloseObject(s);
  } else if (const auto* b = urb.GetBody<UrbControlTransferEx>()) {
    OpenObject(s, "urbControlTransferEx", false);
    AppendString(s, "pipeHandle", b->pipeHandle, true);
    AppendString(s, "transferFlags", b->transferFlags, false);
    AppendString(s, "timeout", b->timeout, false);
    AppendString(s, "setupPacket", b->setupPacket, false);
    CloseObject(s);
  }
}

// ---- Records ----

std::string Record(const Header& m) {
  return Build<Header>(m, [](std::string& s, const Header& h) {
    AppendString(s, "messageId", h.messageId, true);
    // Pair is enough here, as the names come from a fixed set with nothing to escape.
    Pair(s, "functionId", LogStringFunctionId(h.functionId), false);
    AppendString(s, "dataLength", h.dataLength, false);
  });
}

std::string Record(const CancelRequest& m) {
  return Build<CancelRequest>(
      m, [](std::string& s, const CancelRequest& c) { AppendString(s, "requestId", c.requestId, true); });
}

std::string Record(const QueryDeviceTextRequest& m) {
  return Build<QueryDeviceTextRequest>(m, [](std::string& s, const QueryDeviceTextRequest& q) {
    // A text type that is neither of the two known ones is logged as "unknown", and its number is
    // not kept.
    const char* type = q.textType == QueryDeviceTextRequest::DESCRIPTION            ? "description"
                       : q.textType == QueryDeviceTextRequest::LOCATION_INFORMATION ? "locationInformation"
                                                                                    : "unknown";
    Pair(s, "textType", type, true);
    AppendString(s, "localId", q.localeId, false);
  });
}

std::string Record(const QueryDeviceTextResponse& m) {
  return Build<QueryDeviceTextResponse>(m, [](std::string& s, const QueryDeviceTextResponse& q) {
    AppendString(s, "result", q.hResult, true);
    // Computed from the text and not read from a field: 5 elements give 2 * 5 + 10 = 20. The size
    // is widened to 64 bits before it is doubled, and Pair is used because AppendString has no
    // 64-bit overload.
    Pair(s, "length", std::to_string(2 * uint64_t(q.text.size()) + 10), false);
    // Goes through the escaping overload, since quotes or control characters in the text would
    // otherwise break the record.
    AppendString(s, "text", q.text, false);
  });
}

std::string Record(const IOControlRequest& m) {
  return Build<IOControlRequest>(m, [](std::string& s, const IOControlRequest& r) {
    Pair(s, "controlCode", ControlCodeName(r.ioControlCode), true);
    AppendString(s, "inputBuffer", r.input, false);
    // The size offered for the answer; the bytes themselves appear in the record of the response,
    // under the same requestId.
    AppendString(s, "outputBufferSize", r.outputBufferSize, false);
    AppendString(s, "requestId", r.requestId, false);
  });
}

std::string Record(const IOControlResponse& m) {
  return Build<IOControlResponse>(m, [](std::string& s, const IOControlResponse& r) {
    AppendString(s, "requestId", r.requestId, true);
    AppendString(s, "result", r.hResult, false);
    AppendString(s, "outputBufferSize", r.outputBufferSize, false);
    AppendString(s, "outputBuffer", r.output, false);
  });
}

std::string Record(const TransferRequest& m) {
  return Build<TransferRequest>(m, [](std::string& s, const TransferRequest& r) {
    // Decides the form of outputBuffer below: IN logs r.length with the value "null", OUT logs the
    // bytes of r.data in hexadecimal.
    Pair(s, "transferDirection", r.IsIn() ? "IN" : "OUT", true);
    AppendUrb(s, r.urb, false);
    // An IN request has a length wanted but no bytes.
    if (r.IsIn())
      Buffer(s, "outputBuffer", r.length, "null", false);
    else
      AppendString(s, "outputBuffer", r.data, false);
  });
}

std::string Record(const TransferResponse& m) {
  return Build<TransferResponse>(m, [](std::string& s, const TransferResponse& r) {
    Pair(s, "transferDirection", r.IsIn() ? "IN" : "OUT", true);
    AppendString(s, "requestId", r.requestId, false);
    OpenObject(s, "resultHeader", false);
    // Size and status are what is logged of the result; a body such as the interface list of a
    // select-configuration result is left out.
    AppendString(s, "size", r.result.size, true);
    AppendString(s, "status", r.result.status, false);
    CloseObject(s);
    // The function is the one the result object was set up with, since a result does not carry it
    // on the wire.
    AppendUrbFunctionString(s, r.result.Function(), false);
    AppendString(s, "result", r.hResult, false);
    AppendString(s, "outputBufferSize", r.outputBufferSize, false);
    AppendString(s, "outputBuffer", r.output, false);
  });
}

std::string Record(const InitRequest& m) {
  return Build<InitRequest>(m, [](std::string& s, const InitRequest& r) {
    AppendString(s, "Version major", r.version.major, true);
    AppendString(s, "Version minor", r.version.minor, false);
    AppendString(s, "Capabilities", r.capabilities, false);
  });
}

std::string Record(const Urb& m) {
  // The URB header is the first element inside "data", hence true; in the record of a transfer
  // request the direction comes before it.
  return Build<Urb>(m, [](std::string& s, const Urb& u) { AppendUrb(s, u, true); });
}

// Each overload instantiates Write for its type, which keeps the template and the level check
// private to this file. A new message type needs a Record overload as well as a line here.
void Log(const char* category, const Header& m) { Write(category, m); }
void Log(const char* category, const CancelRequest& m) { Write(category, m); }
void Log(const char* category, const QueryDeviceTextRequest& m) { Write(category, m); }
void Log(const char* category, const QueryDeviceTextResponse& m) { Write(category, m); }
void Log(const char* category, const IOControlRequest& m) { Write(category, m); }
void Log(const char* category, const IOControlResponse& m) { Write(category, m); }
void Log(const char* category, const TransferRequest& m) { Write(category, m); }
void Log(const char* category, const TransferResponse& m) { Write(category, m); }
void Log(const char* category, const InitRequest& m) { Write(category, m); }
void Log(const char* category, const Urb& m) { Write(category, m); }

}  // namespace usb::protocol::usblogging
