// vantle-tusb against the real vhci_hcd: Debian's own kernel boots under
// qemu (no KVM needed) into an initramfs built here, where the program runs
// against a scripted peer offering a small device, so the kernel itself
// judges every USB/IP reply. The device must be enumerated with its ids,
// detached when retracted, and detached again by the program when the peer
// closes; the kernel must not have dropped the connection on the way.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

// The newest kernel image under /boot and its version, or empty.
std::string KernelVersion() {
  std::string best;
  if (DIR* d = opendir("/boot")) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("vmlinuz-", 0) == 0 && name.substr(8) > best) best = name.substr(8);
    }
    closedir(d);
  }
  return best;
}

bool OnPath(const std::string& program) { return system(("command -v " + program + " > /dev/null 2>&1").c_str()) == 0; }

// The text between the line "begin" and the next line "end" after at.
std::string Block(const std::string& out, const std::string& begin, const std::string& end, size_t at = 0) {
  size_t b = out.find(begin + "\n", at);
  if (b == std::string::npos) return "";
  b += begin.size() + 1;
  size_t e = out.find(end + "\n", b);
  return e == std::string::npos ? "" : out.substr(b, e - b);
}

// The vhci status line of the first high-speed port: state and speed.
std::string PortZero(const std::string& status) {
  std::smatch m;
  if (!std::regex_search(status, m, std::regex("(^|\n)hs +0000 +([0-9]+) +([0-9]+) "))) return "?";
  return m[2].str() + " " + m[3].str();
}

TEST(VantleTusbRealKernel, ADeviceIsEnumeratedDetachedWhenRetractedAndAgainAtExit) {
  const std::string kver = KernelVersion();
  if (kver.empty() || !OnPath("qemu-system-x86_64") || !OnPath("cpio") || !OnPath("modinfo"))
    GTEST_SKIP() << "needs qemu-system-x86, linux-image-amd64, busybox-static, kmod and cpio";
  if (geteuid() != 0) GTEST_SKIP() << "the initramfs's console node needs root";

  char t[] = "/tmp/vantle-tusb-qemu-XXXXXX";
  const std::string dir = mkdtemp(t);
  kit::Child build("/bin/sh", {GUEST_DIR "/mkinitramfs", dir, kver, GUEST_DIR "/init", VANTLE_TUSB, GUEST_PEER});
  ASSERT_TRUE(build.Wait(60000));
  ASSERT_EQ(0, build.ExitStatus()) << build.Output();

  kit::Child qemu("qemu-system-x86_64",
                  {"-m", "512", "-nographic", "-no-reboot", "-nic", "none", "-accel", "tcg", "-kernel",
                   "/boot/vmlinuz-" + kver, "-initrd", dir + "/initrd.gz", "-append", "console=ttyS0 quiet panic=-1"});
  const bool exited = qemu.Wait(90000);
  unlink((dir + "/initrd.gz").c_str());
  rmdir(dir.c_str());
  std::string out = qemu.Output();
  // The serial console ends its lines with CR LF.
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  ASSERT_TRUE(exited) << out;

  EXPECT_EQ(std::string::npos, out.find("GUEST insmod")) << out;
  const size_t first = out.find("PEER first enumerated idVendor=1234 idProduct=5678 product=TUSB test device\n");
  ASSERT_NE(std::string::npos, first) << out;
  // Port 0 in use (6) at full speed (2) while attached, free (4) once detached.
  EXPECT_EQ("006 002", PortZero(Block(out, "PEER status", "PEER status end", first))) << out;
  const size_t gone = out.find("PEER retracted and gone\n", first);
  ASSERT_NE(std::string::npos, gone) << out;
  EXPECT_EQ("004", PortZero(Block(out, "PEER status", "PEER status end", gone)).substr(0, 3)) << out;
  const size_t second = out.find("PEER second enumerated idVendor=1234 idProduct=5678", gone);
  ASSERT_NE(std::string::npos, second) << out;
  EXPECT_NE(std::string::npos, out.find("GUEST peer exit 0\n")) << out;
  EXPECT_NE(std::string::npos, out.find("GUEST tusb exit 0\n")) << out;
  EXPECT_EQ("Client exited\n", Block(out, "GUEST tusb output", "GUEST tusb output end")) << out;
  EXPECT_EQ("004", PortZero(Block(out, "GUEST status after", "GUEST status end")).substr(0, 3)) << out;
  // The kernel drops a connection whose replies it cannot read.
  for (const char* complaint : {"recv xbuf", "unknown pdu", "connection closed", "Sanitizer"})
    EXPECT_EQ(std::string::npos, out.find(complaint)) << complaint << "\n" << out;
  EXPECT_EQ("", Block(out, "GUEST errors", "GUEST errors end")) << out;
}

}  // namespace
