// Attaching and detaching through the stand-in vhci_hcd: the attach line for
// each USB version, busy ports skipped, every way an attach fails (and what
// is then left to detach), the detach line at the end, and detaches of ids
// the bus does not hold.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fds.h"
#include "tests/support/logcapture.h"
#include "tests/usb/usbip/fixture.h"

namespace {

using namespace usbiptest;
using usb::usbip::server::VHCI_ATTACH_PATH;
using usb::usbip::server::VHCI_DETACH_PATH;

// The pattern pins port 0 and device id 65537, which is 0x10001, and leaves only the socket number
// free. In the speed column 1.x gives 2, 2.x gives 3, 3.0 gives 5, and 3.1 and 3.2 give 6. The
// rows 0x0330 and 0x0000 show that a version the bus does not know falls back to 3.
TEST(UsbIpBus, TheAttachLineCarriesPortSocketDeviceIdAndSpeed) {
  struct Row {
    uint16_t bcdUSB;
    unsigned speed;
  } rows[] = {{0x0100, 2}, {0x0110, 2}, {0x0200, 3}, {0x0250, 3}, {0x0300, 5},
              {0x0310, 6}, {0x0320, 6}, {0x0330, 3}, {0x0000, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.bcdUSB));
    // Each row gets its own loop and Rig, so port 0 is free again and the attach file holds one
    // line. A failed ASSERT returns from this lambda only, so the later rows still run.
    kit::RunInLoop([&] {
      Rig rig;
      ui::Kernel& kernel = rig.Attach(Mouse(row.bcdUSB));
      std::vector<std::string> lines = rig.vhci.Lines(VHCI_ATTACH_PATH);
      ASSERT_EQ(1u, lines.size());
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[0], m, std::regex("0 ([0-9]+) 65537 ([0-9]+)"))) << lines[0];
      EXPECT_EQ(std::to_string(row.speed), m[2].str());
      // The descriptor named in the line was the kernel's end: it reaches the
      // program's, and the program kept no copy of it.
      struct stat st;
      const int named = std::stoi(m[1].str());
      // A closed number may already have been handed out again for another file, so a successful
      // fstat proves nothing by itself; the inode has to differ as well.
      EXPECT_TRUE(fstat(named, &st) != 0 || st.st_ino != rig.vhci.attachedInode);
      ui::SubmitCmd c;
      c.ep = 1;
      c.length = 1;
      kernel.Submit(c);
      EXPECT_TRUE(rig.NextTransfer().valid);
    });
  }
}

TEST(UsbIpBus, BusyPortsAreSkippedAndTheDeviceDetachedFromItsOwnAtTheEnd) {
  kit::RunInLoop([] {
    Rig rig;
    // Refused attempts are recorded too: ports 0 and 1 each leave a line before port 2 is
    // accepted, which makes three.
    rig.vhci.busy = {0, 1};
    rig.Attach(Mouse(0x0200));
    std::vector<std::string> lines = rig.vhci.Lines(VHCI_ATTACH_PATH);
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("0 ", lines[0].substr(0, 2));
    EXPECT_EQ("1 ", lines[1].substr(0, 2));
    EXPECT_EQ("2 ", lines[2].substr(0, 2));
    // The socket number varies from run to run, so only the eight characters behind it are
    // compared.
    EXPECT_EQ(" 65537 3", lines[2].substr(lines[2].size() - 8));
    EXPECT_EQ(2, rig.Port());
    EXPECT_TRUE(rig.vhci.AllClosed());
    // Destroying the bus is what writes the detach line, and that line holds the port alone.
    rig.bus.reset();
    EXPECT_EQ(std::vector<std::string>{"2"}, rig.vhci.Lines(VHCI_DETACH_PATH));
    EXPECT_TRUE(rig.vhci.AllClosed());
  });
}

TEST(UsbIpBus, AFailedAttachLeavesARecordWithNothingToDetach) {
  struct Row {
    const char* name;
    std::function<void(StandInVhci&)> set;
    size_t lines;
    const char* log;
  } rows[] = {
      {"every port taken",
       [](StandInVhci& v) {
         // With all sixteen ports taken, the search writes one line for each port and then gives
         // up. Any write error other than busy stops it after the first line.
         for (int p = 0; p < 16; ++p) v.busy.insert(p);
       },
       16, "Failed to attach virtual USB device"},
      {"another write error ends the search", [](StandInVhci& v) { v.writeError = EINVAL; }, 1,
       "Failed to attach virtual USB device"},
      {"no attach file", [](StandInVhci& v) { v.openErrors[VHCI_ATTACH_PATH] = ENOENT; }, 0,
       "Failed to open attach file /sys/devices/platform/vhci_hcd.0/attach, errno 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kit::RunInLoop([&] {
      kit::LogCapture log(5);
      Rig rig;
      row.set(rig.vhci);
      // Counted after the Rig is built, so a difference later can only come from the failed
      // attach.
      const int fds = kit::CountFds();
      ASSERT_TRUE(rig.Announce());
      EXPECT_EQ(-1, rig.Port());
      EXPECT_EQ(row.lines, rig.vhci.Lines(VHCI_ATTACH_PATH).size());
      EXPECT_EQ(fds, kit::CountFds()) << "both ends of the socket pair closed";
      EXPECT_NE(std::string::npos, log.Take().find(row.log));
      rig.peer.Send(ur::RetractDevice(Mouse()));
      // The device is still recorded after a failed attach, and the retract has to remove it. Port
      // -1 means that no detach line is due.
      ASSERT_TRUE(kit::RunUntil([&] { return rig.bus->CountDevices() == 0; }));
      EXPECT_TRUE(rig.vhci.Lines(VHCI_DETACH_PATH).empty());
      EXPECT_TRUE(rig.vhci.AllClosed());
    });
  }
}

TEST(UsbIpBus, DetachFailuresAndUnknownIdsAreLoggedAndChangeNothing) {
  kit::RunInLoop([] {
    kit::LogCapture log(5);
    Rig rig;
    rig.Attach();
    usb::Device& device = *rig.usb->GetDevice();
    // The bus holds the device under id 0, so a detach for 7 must be logged and leave port 0
    // attached.
    rig.bus->OnDeviceDetached(7, device);
    EXPECT_NE(std::string::npos, log.Take().find("failed to detach id 7"));
    EXPECT_EQ(0, rig.Port());
    // Set only after the attach has succeeded, so the error meets the detach that the destructor
    // makes. EACCES is the 13 in the expected message.
    rig.vhci.openErrors[VHCI_DETACH_PATH] = EACCES;
    rig.bus.reset();
    EXPECT_NE(std::string::npos,
              log.Take().find("Failed to open detach file:/sys/devices/platform/vhci_hcd.0/detach errno:13"));
  });
}

}  // namespace
