// The redirection peer of the real-kernel test, run inside the guest beside
// vantle-tusb: it listens on the relay port, offers a small vendor-specific
// full-speed device (device and configuration descriptors, three strings,
// one interrupt IN endpoint that never answers) and answers the kernel's
// enumeration through the program. It watches the guest's sysfs itself and
// prints what it finds on the console for the host: the device enumerated,
// then retracted and gone, then offered again and left attached when it
// closes the connection, so the program's own detach at exit frees the port.
//   usbip-guest-peer PORT
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/kit/usbredir.h"

namespace {

namespace ur = kit::usbredir;

const uint16_t VENDOR = 0x1234, PRODUCT = 0x5678;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The sysfs folder of the device, empty while it is not there.
std::string FindDevice() {
  std::string found;
  if (DIR* d = opendir("/sys/bus/usb/devices")) {
    while (dirent* e = readdir(d)) {
      const std::string dir = std::string("/sys/bus/usb/devices/") + e->d_name;
      if (Slurp(dir + "/idVendor") == "1234" && Slurp(dir + "/idProduct") == "5678") found = dir;
    }
    closedir(d);
  }
  return found;
}

std::string Utf16Descriptor(const std::string& text) {
  std::string d{char(2 + 2 * text.size()), 3};
  for (char c : text) d += std::string{c, 0};
  return d;
}

std::string DeviceDescriptor() {
  return std::string{18, 1} + ur::Le16(0x0110) + std::string{char(0xFF), 0, 0, 8} + ur::Le16(VENDOR) +
         ur::Le16(PRODUCT) + ur::Le16(0x0100) + std::string{1, 2, 3, 1};
}

std::string ConfigurationDescriptor() {
  const std::string interface { 9, 4, 0, 0, 1, char(0xFF), 0, 0, 0 };
  const std::string endpoint = std::string{7, 5, char(0x81), 3} + ur::Le16(8) + std::string{10};
  return std::string{9, 2} + ur::Le16(9 + 9 + 7) + std::string{1, 1, 0, char(0x80), 50} + interface + endpoint;
}

// Set once the kernel has chosen the configuration.
bool configured = false;

// The answer to one control request: data, or a stall when empty and stall.
std::string ControlAnswer(const std::string& setup, bool& stall) {
  const uint8_t type = uint8_t(setup[0]), request = uint8_t(setup[1]);
  const uint16_t value = ur::Le16At(setup, 2), length = ur::Le16At(setup, 6);
  stall = false;
  std::string data;
  if (type == 0x80 && request == 6) {
    switch (value >> 8) {
      case 1:
        data = DeviceDescriptor();
        break;
      case 2:
        data = ConfigurationDescriptor();
        break;
      case 3: {
        const uint8_t index = uint8_t(value);
        if (index == 0)
          data = std::string{4, 3} + ur::Le16(0x0409);
        else if (index == 1)
          data = Utf16Descriptor("Zel");
        else if (index == 2)
          data = Utf16Descriptor("TUSB test device");
        else if (index == 3)
          data = Utf16Descriptor("0001");
        else
          stall = true;
        break;
      }
      default:
        stall = true;
    }
  } else if (type == 0x80 && request == 0) {
    data = std::string(2, '\0');
  } else if (type == 0 && request == 9) {
    // SET_CONFIGURATION: no data.
    configured = true;
  } else {
    stall = true;
  }
  return data.substr(0, length);
}

class Session {
 public:
  explicit Session(int fd) : m_fd(fd) {}

  void Send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += size_t(n);
    }
  }

  bool Initialised() const { return m_initialised; }

  // Answers what arrives for up to ms, or until done() holds.
  template <class F>
  bool Serve(int ms, F&& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p = {m_fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buf[65536];
        ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        m_in.append(buf, size_t(n));
      }
      ur::InitRequest init;
      if (!m_initialised && ur::TakeInitRequest(m_in, init)) {
        m_initialised = true;
        printf("PEER init\n");
      }
      ur::Msg m;
      while (m_initialised && ur::TakeMessage(m_in, m)) Handle(m);
    }
    return true;
  }

 private:
  void Handle(const ur::Msg& m) {
    if (m.functionId != ur::TRANSFER_REQUEST) return;
    ur::Transfer t = ur::ParseTransfer(m.body);
    if (!t.valid) {
      printf("PEER bad transfer request\n");
      return;
    }
    if (t.function == 8 && t.urbBody.size() >= 16) {
      bool stall = false;
      const std::string data = ControlAnswer(t.urbBody.substr(8, 8), stall);
      Send(ur::Message(m.messageId, ur::TRANSFER_RSP,
                       ur::TransferResponseBody(t.requestId, stall ? 0xC0000004 : 0, 0, t.in ? data : "",
                                                t.in ? int64_t(data.size()) : int64_t(t.bufferLength))));
    } else if (!t.in) {
      Send(ur::Message(m.messageId, ur::TRANSFER_RSP,
                       ur::TransferResponseBody(t.requestId, 0, 0, "", int64_t(t.bufferLength))));
    }
    // Interrupt IN: the device has nothing to report, so it stays pending.
  }

  int m_fd;
  bool m_initialised = false;
  std::string m_in;
};

ur::DeviceIdentity Identity() {
  ur::DeviceIdentity d;
  d.deviceClass = 0xFF;
  d.vendor = VENDOR;
  d.product = PRODUCT;
  d.bcdUSB = 0x0110;
  return d;
}

void PrintStatus() {
  printf("PEER status\n%s\nPEER status end\n", Slurp("/sys/devices/platform/vhci_hcd.0/status").c_str());
}

// Offers the device and serves until the kernel has configured it.
bool Enumerate(Session& s, const char* round) {
  configured = false;
  s.Send(ur::AddDevice(Identity()));
  std::string dir;
  // The device's attributes are read only once the kernel has configured it:
  // reading bConfigurationValue during the configuration waits for it, and
  // the configuration waits for this peer.
  const bool ok = s.Serve(20000, [&] {
    if (!configured) return false;
    dir = FindDevice();
    return !dir.empty() && Slurp(dir + "/bConfigurationValue") == "1";
  });
  if (!ok) {
    printf("PEER %s not enumerated\n", round);
    return false;
  }
  printf("PEER %s enumerated idVendor=%s idProduct=%s product=%s\n", round, Slurp(dir + "/idVendor").c_str(),
         Slurp(dir + "/idProduct").c_str(), Slurp(dir + "/product").c_str());
  PrintStatus();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int port = argc > 1 ? atoi(argv[1]) : 9872;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0) {
    printf("PEER cannot listen\n");
    return 1;
  }
  printf("PEER listening\n");
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return 1;
  Session s(fd);
  if (!s.Serve(10000, [&] { return s.Initialised(); })) {
    printf("PEER no init request\n");
    return 1;
  }
  s.Send(ur::InitResponse(1, 0, 0));
  if (!Enumerate(s, "first")) return 1;

  s.Send(ur::RetractDevice(Identity()));
  if (!s.Serve(10000, [] { return FindDevice().empty(); })) {
    printf("PEER retract did not detach\n");
    return 1;
  }
  printf("PEER retracted and gone\n");
  PrintStatus();

  if (!Enumerate(s, "second")) return 1;
  printf("PEER closing\n");
  close(fd);
  close(listener);
  return 0;
}
