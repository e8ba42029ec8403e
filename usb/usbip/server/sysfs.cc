/*
 * Wraps open, write and close for the driver's sysfs files, handing failures back as errno values
 * instead of throwing.
 */
#include "usb/usbip/server/sysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace usb::usbip::server {

const char* const VHCI_ATTACH_PATH = "/sys/devices/platform/vhci_hcd.0/attach";
const char* const VHCI_DETACH_PATH = "/sys/devices/platform/vhci_hcd.0/detach";

int Sysfs::Open(const char* path, int& error) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  error = fd < 0 ? errno : 0;
  return fd;
}

int Sysfs::Write(int handle, const std::string& text) {
  // EINTR means nothing was written yet, so repeating the whole text cannot store it twice.
  ssize_t n;
  do {
    n = write(handle, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  // A sysfs store takes the line whole or refuses it.
  return size_t(n) == text.size() ? 0 : EIO;
}

void Sysfs::Close(int handle) { close(handle); }

}  // namespace usb::usbip::server
