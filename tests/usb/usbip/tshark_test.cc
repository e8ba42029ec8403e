// The USB/IP bytes both ways as Wireshark's own dissector reads them: a
// session through the stand-in kernel (control, bulk OUT and IN, an unlink
// of a pending interrupt IN, a refused isochronous submit) is written as a
// capture with text2pcap and decoded by tshark, which must find every
// command and reply well formed, pair every reply with its command, and read
// the same statuses and lengths as the kit.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/usb/usbip/fixture.h"

namespace {

using namespace usbiptest;

// One message of the session as it crossed the socket. The order of the vector holding these is
// the order of the capture: packet i becomes frame i + 1 and row i of the decoded output.
struct Packet {
  bool fromKernel;
  std::string bytes;
};

// text2pcap's input: a direction line, then offset and hex bytes. The kernel
// is the client of port 3240, as vhci_hcd is of a USB/IP server.
std::string HexDump(const std::vector<Packet>& packets) {
  // An offset of 000000 starts a new packet for text2pcap, so the count restarts with each one. A
  // packet of 18 bytes gives a line at 000000 with 16 bytes and one at 000010 with the last two.
  std::string out;
  char line[24];
  for (const Packet& p : packets) {
    out += p.fromKernel ? "I\n" : "O\n";
    for (size_t i = 0; i < p.bytes.size(); ++i) {
      if (i % 16 == 0) {
        snprintf(line, sizeof line, "%s%06zx", i ? "\n" : "", i);
        out += line;
      }
      // The cast to uint8_t keeps a byte such as 0xff from being sign-extended and printed as
      // ffffffff.
      snprintf(line, sizeof line, " %02x", unsigned(uint8_t(p.bytes[i])));
      out += line;
    }
    out += "\n";
  }
  return out;
}

std::vector<std::vector<std::string>> Rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::istringstream fields(line);
    std::string cell;
    while (std::getline(fields, cell, '\t')) cells.push_back(cell);
    // getline yields no cell after a final tab, so an empty last column is added here; without it
    // the row would come out one column short.
    if (line.size() && line.back() == '\t') cells.push_back("");
    rows.push_back(cells);
  }
  return rows;
}

TEST(UsbIpWire, TsharkDecodesEveryCommandAndReplyAndPairsThem) {
  if (system("command -v tshark > /dev/null && command -v text2pcap > /dev/null") != 0) GTEST_SKIP() << "needs tshark";
  std::vector<Packet> packets;
  std::map<uint32_t, ui::Reply> replies;
  kit::RunInLoop([&] {
    Rig rig;
    ui::Kernel& kernel = rig.Attach();
    // The bytes recorded for the capture are the very ones sent, so the dissector judges what the
    // program received.
    auto submit = [&](const ui::SubmitCmd& c) {
      kernel.Remember(c);
      packets.push_back({true, ui::Submit(c)});
      kernel.Send(packets.back().bytes);
    };
    // A failed ASSERT leaves only this lambda and the session goes on; the packet count after the
    // loop then shows the gap.
    auto reply = [&] {
      ui::Reply r;
      ASSERT_TRUE(kernel.WaitReply(r)) << kernel.Broken();
      packets.push_back({false, r.raw});
      replies[r.seqnum] = r;
    };
    auto answer = [&](uint32_t requestId, uint32_t status, const std::string& data) {
      uint32_t mid = 0;
      ur::Transfer t = rig.NextTransfer(&mid);
      ASSERT_TRUE(t.valid);
      ASSERT_EQ(requestId, t.requestId);
      rig.Answer(mid, requestId, status, 0, data, t.in ? -1 : int64_t(t.bufferLength));
    };

    ui::SubmitCmd control;
    control.seqnum = 1;
    control.flags = 0x200;
    control.length = 18;
    control.setup = ui::Setup(0x80, 6, 0x100, 0, 18);
    submit(control);
    answer(1, 0, Pattern(18, 1));
    reply();

    ui::SubmitCmd out;
    out.seqnum = 2;
    out.direction = 0;
    out.ep = 2;
    out.length = 100;
    out.data = Pattern(100, 2);
    submit(out);
    // The peer reports a stall, which must reach the kernel as -32 (EPIPE); the last checks look
    // for it under sequence number 2.
    answer(2, 0xC0000004, "");
    reply();

    ui::SubmitCmd in;
    in.seqnum = 3;
    in.ep = 1;
    in.flags = 0x200;
    in.length = 64;
    submit(in);
    // A short read: 40 bytes answer a request for 64, so the actual length differs from the length
    // asked for.
    answer(3, 0, Pattern(40, 3));
    reply();

    ui::SubmitCmd interrupt = in;
    interrupt.seqnum = 4;
    interrupt.interval = 10;
    interrupt.length = 8;
    submit(interrupt);
    // Waiting for the request at the peer makes sure the transfer is pending there when the unlink
    // is sent. It is never answered.
    ASSERT_TRUE(rig.NextTransfer().valid);
    // The unlink has its own sequence number, 5, and names 4 as its target, so its reply is stored
    // under 5.
    packets.push_back({true, ui::Unlink(5, 4, 0x10001, 1)});
    kernel.Send(packets.back().bytes);
    reply();

    ui::SubmitCmd iso;
    iso.seqnum = 6;
    iso.ep = 3;
    iso.length = 64;
    iso.packets = 2;
    iso.interval = 1;
    // Two packets of 32 bytes at offsets 0 and 32 fill the length of 64. The reply is awaited
    // without any answer from the peer.
    iso.iso = ui::IsoPacket(0, 32) + ui::IsoPacket(32, 32);
    submit(iso);
    reply();
  });
  // Five submits, one unlink and five replies: the unlinked interrupt submit gets no reply of its
  // own.
  ASSERT_EQ(11u, packets.size());

  char t[] = "/tmp/vantle-tusb-pcap-XXXXXX";
  // mkdtemp writes the final name into its argument, which is why t is a writable array.
  const std::string dir = mkdtemp(t);
  const std::string dump = dir + "/session.txt", pcap = dir + "/session.pcap";
  // The temporary stream is closed at the end of this statement, so the dump is complete before
  // text2pcap reads it.
  std::ofstream(dump) << HexDump(packets);
  kit::Child text2pcap("text2pcap", {"-q", "-D", "-T", "40000,3240", dump, pcap});
  ASSERT_TRUE(text2pcap.Wait(20000));
  ASSERT_EQ(0, text2pcap.ExitStatus());
  // The second pass (-2) lets a command's row name its reply, which comes later in the capture.
  // The order of the -e fields fixes the column indexes used below.
  kit::Child tshark("tshark", {"-2",
                               "-r",
                               pcap,
                               "-d",
                               "tcp.port==3240,usbip",
                               "-T",
                               "fields",
                               "-e",
                               "tcp.dstport",
                               "-e",
                               "usbip.urb",
                               "-e",
                               "usbip.sequence_no",
                               "-e",
                               "usbip.cmd_frame",
                               "-e",
                               "usbip.ret_frame",
                               "-e",
                               "usbip.status",
                               "-e",
                               "usbip.actual_length",
                               "-e",
                               "_ws.malformed",
                               "-e",
                               "_ws.expert.severity"});
  ASSERT_TRUE(tshark.Wait(60000));
  unlink(dump.c_str());
  unlink(pcap.c_str());
  rmdir(dir.c_str());
  const auto rows = Rows(tshark.Output());
  ASSERT_EQ(packets.size(), rows.size()) << tshark.Output();

  // 1 is a submit, 2 an unlink, 3 the reply to a submit and 4 the reply to an unlink, so 3 and
  // above are replies.
  const uint32_t commands[] = {1, 3, 1, 3, 1, 3, 1, 2, 4, 1, 3};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i + 1) + ": " + tshark.Output());
    const auto& row = rows[i];
    ASSERT_GE(row.size(), 7u);
    EXPECT_EQ(packets[i].fromKernel ? "3240" : "40000", row[0]);
    EXPECT_EQ(commands[i], std::stoul(row[1], nullptr, 16));
    EXPECT_TRUE(row.size() < 8 || row[7].empty()) << "malformed";
    EXPECT_TRUE(row.size() < 9 || row[8].empty()) << "expert info";
    if (commands[i] >= 3) {
      // A reply names the frame of its command, which names it back.
      ASSERT_FALSE(row[3].empty()) << "reply without its command";
      // Frames count from 1 and rows from 0: the reply in frame 2 names frame 1, which is rows[0],
      // and that row must name frame 2 in turn.
      const size_t cmd = std::stoul(row[3]) - 1;
      ASSERT_LT(cmd, rows.size());
      // An unlink carries two sequence numbers: its own comes first.
      EXPECT_EQ(row[2], rows[cmd][2].substr(0, rows[cmd][2].find(',')));
      EXPECT_EQ(std::to_string(i + 1), rows[cmd][4]);
      const ui::Reply& r = replies.at(uint32_t(std::stoul(row[2])));
      EXPECT_EQ(std::to_string(r.status), row[5]);
      // The reply to an unlink carries a status but no actual length.
      if (commands[i] == 3) {
        EXPECT_EQ(std::to_string(r.actualLength), row[6]);
      }
    }
  }
  EXPECT_EQ(-32, replies.at(2).status);
  // The unlink's reply reports -104 (ECONNRESET) for the transfer it cancelled.
  EXPECT_EQ(-104, replies.at(5).status);
}

}  // namespace
