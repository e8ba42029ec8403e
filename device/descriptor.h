// What a device is, as the side that found it describes it. A USB device is
// told by its class triple, its vendor and product ids and its USB version;
// the redirection peer adds two bytes of identity that travel with it
// unchanged. A consumer says which devices it wants with a filter text of
// comma-separated key=value elements that the descriptor evaluates.
#pragma once

#include <cstdint>
#include <string>

namespace device {

class Descriptor {
 public:
  explicit Descriptor(uint32_t type) : m_type(type) {}
  virtual ~Descriptor() = default;
  uint32_t GetType() const { return m_type; }
  virtual bool Matches(const std::string& filter) const = 0;

 private:
  uint32_t m_type;
};

class USBDescriptor : public Descriptor {
 public:
  static constexpr uint32_t TYPE = 0x12;

  USBDescriptor() : Descriptor(TYPE) {}

  // Every field but the type code.
  bool SameDevice(const USBDescriptor& o) const;

  // The empty filter matches. Otherwise every element must be key=value and
  // each known key (class, subclass, protocol, vendor, product; exact case)
  // must equal its value, read as strtol base 0 narrowed to 32 bits; other
  // keys are ignored, and an element without '=' matches nothing.
  bool Matches(const std::string& filter) const override;

  uint8_t deviceClass = 0;
  uint8_t deviceSubClass = 0;
  uint8_t deviceProtocol = 0;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t usbVersion = 0;  // BCD
  uint8_t further[2] = {0, 0};
};

}  // namespace device
