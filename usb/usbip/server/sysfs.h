// How the bus reaches the vhci_hcd driver: one short line written in one
// write to its sysfs attach or detach file. The driver answers through the
// write's result (EBUSY for a port already taken), so the bus sees only
// open, write and close; the program always goes through Sysfs, the real
// files, and tests put a stand-in of their own in its place.
#pragma once

#include <string>

namespace usb::usbip::server {

extern const char* const VHCI_ATTACH_PATH;
extern const char* const VHCI_DETACH_PATH;

class ISysfs {
 public:
  virtual ~ISysfs() = default;
  // Opens the file for writing: a handle, or -1 with the errno value in error.
  virtual int Open(const char* path, int& error) = 0;
  // One write of the whole text: 0, or the errno value.
  virtual int Write(int handle, const std::string& text) = 0;
  virtual void Close(int handle) = 0;
};

class Sysfs : public ISysfs {
 public:
  int Open(const char* path, int& error) override;
  int Write(int handle, const std::string& text) override;
  void Close(int handle) override;
};

}  // namespace usb::usbip::server
