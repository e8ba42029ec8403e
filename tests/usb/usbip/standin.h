// The tests' vhci_hcd: it records every line written to the attach and
// detach files, answers EBUSY for the ports a test marks taken (and for
// ports it has given out), and keeps the kernel's end of each attached
// socket, as the driver keeps its reference, for the test to play the
// kernel on. A detach gives the port back and shuts that end down.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "usb/usbip/server/sysfs.h"

namespace usbiptest {

class StandInVhci : public usb::usbip::server::ISysfs {
 public:
  struct Write {
    std::string path, line;
  };

  ~StandInVhci() override {
    for (auto& [port, fd] : m_kernelFds) close(fd);
  }

  int Open(const char* path, int& error) override {
    auto it = openErrors.find(path);
    if (it != openErrors.end()) {
      error = it->second;
      return -1;
    }
    error = 0;
    m_open[m_next] = path;
    return m_next++;
  }

  int Write(int handle, const std::string& text) override {
    const std::string path = m_open.at(handle);
    writes.push_back({path, text});
    if (path == usb::usbip::server::VHCI_ATTACH_PATH) {
      unsigned port, devid, speed;
      int fd;
      if (sscanf(text.c_str(), "%u %d %u %u", &port, &fd, &devid, &speed) != 4) return EINVAL;
      if (busy.count(int(port))) return EBUSY;
      if (writeError) return writeError;
      struct stat st;
      if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return EBADF;
      const int kernel = fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (kernel < 0) return EBADF;
      attachedInode = st.st_ino;
      // The kernel side reads without blocking the test.
      fcntl(kernel, F_SETFL, fcntl(kernel, F_GETFL) | O_NONBLOCK);
      busy.insert(int(port));
      if (m_kernelFds.count(int(port))) close(m_kernelFds[int(port)]);
      m_kernelFds[int(port)] = kernel;
      return 0;
    }
    const int port = atoi(text.c_str());
    auto it = m_kernelFds.find(port);
    if (it == m_kernelFds.end() || !busy.count(port)) return EINVAL;
    // The driver shuts its end down; the descriptor stays for the test.
    shutdown(it->second, SHUT_RDWR);
    busy.erase(port);
    return 0;
  }

  void Close(int handle) override { m_open.erase(handle); }

  // The kernel's end last attached at that port, -1 when none was.
  int KernelFd(int port) const {
    auto it = m_kernelFds.find(port);
    return it == m_kernelFds.end() ? -1 : it->second;
  }
  bool AllClosed() const { return m_open.empty(); }
  std::vector<std::string> Lines(const char* path) const {
    std::vector<std::string> out;
    for (const auto& w : writes)
      if (w.path == path) out.push_back(w.line);
    return out;
  }

  std::set<int> busy;
  std::map<std::string, int> openErrors;
  // Answered to an attach on a free port instead of taking it.
  int writeError = 0;
  // The socket the last attach named.
  ino_t attachedInode = 0;
  std::vector<struct Write> writes;

 private:
  int m_next = 100;
  std::map<int, std::string> m_open;
  std::map<int, int> m_kernelFds;
};

}  // namespace usbiptest
