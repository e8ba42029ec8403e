// The packet log: every USB-redirection message as one line in the process
// log at DebugVerbose, a JSON object of quoted values in the protocol's field
// order. A record is handed to the log as text, never as a format, and texts
// from the device are escaped, so nothing a peer sends can break a record or
// forge a line. When the log does not take DebugVerbose no record is built.
#pragma once

#include <cstdint>
#include <string>

#include "usb/protocol/messages.h"
#include "usb/protocol/transfer.h"
#include "usb/protocol/urb.h"

namespace usb::protocol::usblogging {

// Records built since the process started.
uint64_t RecordsBuilt();

// Names printed for ids and codes; the empty text for those without one.
std::string LogStringFunctionId(uint32_t functionId);
const char* UrbFunctionName(uint16_t function);
const char* ControlCodeName(uint32_t ioControlCode);
std::string DescriptorTypeName(uint8_t descriptorType);

// Pieces of a record: each appends one pair (or object) after a separator
// unless it is the first of its object.
void AppendString(std::string& s, const char* key, const std::string& text, bool first);
void AppendString(std::string& s, const char* key, uint8_t value, bool first);
void AppendString(std::string& s, const char* key, uint16_t value, bool first);
void AppendString(std::string& s, const char* key, uint32_t value, bool first);
// A buffer: its length and its bytes in hexadecimal; absent prints length 0 and "null".
void AppendString(std::string& s, const char* key, const Payload& buffer, bool first);
void AppendString(std::string& s, const char* key, const SetupPacket& setup, bool first);
void AppendString(std::string& s, const char* key, const UrbInterfaceInformation& info, bool first);
void AppendString(std::string& s, const char* key, const UrbSelectConfiguration& body, bool first);
void AppendUrbFunctionString(std::string& s, uint16_t function, bool first);
// The URB's header object and, for the functions that print one, its body object.
void AppendUrb(std::string& s, const Urb& urb, bool first);

// Whole records, as they are written.
std::string Record(const Header& m);
std::string Record(const CancelRequest& m);
std::string Record(const QueryDeviceTextRequest& m);
std::string Record(const QueryDeviceTextResponse& m);
std::string Record(const IOControlRequest& m);
std::string Record(const IOControlResponse& m);
std::string Record(const TransferRequest& m);
std::string Record(const TransferResponse& m);
std::string Record(const InitRequest& m);
std::string Record(const Urb& m);

void Log(const char* category, const Header& m);
void Log(const char* category, const CancelRequest& m);
void Log(const char* category, const QueryDeviceTextRequest& m);
void Log(const char* category, const QueryDeviceTextResponse& m);
void Log(const char* category, const IOControlRequest& m);
void Log(const char* category, const IOControlResponse& m);
void Log(const char* category, const TransferRequest& m);
void Log(const char* category, const TransferResponse& m);
void Log(const char* category, const InitRequest& m);
void Log(const char* category, const Urb& m);

}  // namespace usb::protocol::usblogging
