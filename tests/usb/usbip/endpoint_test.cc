// The USB/IP endpoint between the kernel (played through the stand-in
// vhci_hcd) and the redirection peer: request bytes and reply bytes from the
// protocols' tables, pipes and flags, what the kernel is told of finished
// transfers, unlinks, isochronous submits, a broken command stream, the
// kernel closing, and the bound on submits waiting for the device.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/logcapture.h"
#include "tests/usb/usbip/fixture.h"
#include "usb/usbip/server/interface.h"

namespace {

using namespace usbiptest;
using ur::Le16;
using ur::Le32;

// The standard request for the device descriptor: device to host, request 6, value 0x0100, index
// 0, and a length of 18, the full size of that descriptor.
const std::string GET_DEVICE_DESCRIPTOR = ui::Setup(0x80, 6, 0x0100, 0, 18);

// Lowercase hex, so that a mismatch in raw bytes can be read in the failure text. The loop
// variable must be unsigned: a byte such as 0xc5 in a signed char would be negative and index
// before the digits. Here it gives 12 and 5, so "c5".
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(UsbIpEndpoint, ControlInBecomesTheRequestAndItsAnswerTheReply) {
  kit::RunInLoop([] {
    Rig rig;
    ui::Kernel& kernel = rig.Attach();
    ui::SubmitCmd c;
    c.seqnum = 7;
    c.direction = 1;
    c.ep = 0;
    c.flags = 0x200;
    c.length = 18;
    c.setup = GET_DEVICE_DESCRIPTOR;
    kernel.Submit(c);

    ur::Msg m;
    ASSERT_TRUE(rig.peer.WaitMessage(m));
    EXPECT_EQ(ur::TRANSFER_REQUEST, m.functionId);
    // The first word holds the size of the block behind it, with the top bit set for this IN
    // request. The block is 2 + 2 + 4 + 4 + 4 + 8 = 24 bytes, the last eight being the setup
    // packet copied unchanged. The submit's seqnum 7 serves as the request id, and the final 18 is
    // the buffer length the kernel asked for.
    EXPECT_EQ(
        Le32(24 | 0x80000000u) + Le16(24) + Le16(8) + Le32(7) + Le32(0) + Le32(8) + GET_DEVICE_DESCRIPTOR + Le32(18),
        m.body);

    const std::string descriptor = Pattern(18, 3);
    rig.Answer(m.messageId, 7, 0, 0, descriptor);
    ui::Reply r;
    ASSERT_TRUE(kernel.WaitReply(r)) << kernel.Broken();
    // A reply header is always 48 bytes: ten big-endian words and eight bytes of padding. Command
    // 3 and seqnum 7 come first, then device id, direction and endpoint, which stay zero even
    // though the submit was IN. Status 0 follows, then the actual length 0x12, which is 18, and
    // the data comes directly behind the header.
    EXPECT_EQ(
        "00000003"
        "00000007"
        "00000000"
        "00000000"
        "00000000"
        "00000000"
        "00000012"
        "00000000"
        "00000000"
        "00000000"
        "0000000000000000" +
            Hex(descriptor),
        Hex(r.raw));
  });
}

// The pipe is the transfer type in the high byte and the endpoint address in the low one: bulk IN
// on endpoint 1 is 0x200 + 0x80 + 1 = 0x281, and interrupt IN on endpoint 3 is 0x383. In these
// rows the type follows from the interval, 10 for interrupt and 0 for bulk. In the flags 1 is IN,
// 2 allows a short transfer and 4 is the iso-asap flag, so the kernel's 0x201 drops the 2 and
// leaves 1.
TEST(UsbIpEndpoint, EndpointTransfersCarryTheirPipeFlagsAndDirection) {
  struct Row {
    const char* name;
    uint32_t direction, ep, flags;
    int32_t interval, length;
    bool dataOut;
    uint32_t pipe, usbdFlags;
    bool in;
  } rows[] = {
      {"bulk IN, short ok", 1, 1, 0x200, 0, 64, false, 0x281, 3, true},
      {"bulk IN, short not ok", 1, 1, 0x201, 0, 64, false, 0x281, 1, true},
      {"interrupt IN", 1, 3, 0x200, 10, 8, false, 0x383, 3, true},
      {"bulk OUT", 0, 2, 0, 0, 100, true, 0x202, 2, false},
      {"iso-asap flag passes", 0, 2, 0x2, 0, 100, true, 0x202, 6, false},
      {"zero-length bulk OUT stays OUT", 0, 2, 0, 0, 0, false, 0x202, 2, false},
  };
  kit::RunInLoop([&] {
    Rig rig;
    ui::Kernel& kernel = rig.Attach();
    uint32_t seqnum = 10;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      ui::SubmitCmd c;
      c.seqnum = ++seqnum;
      c.direction = row.direction;
      c.ep = row.ep;
      c.flags = row.flags;
      c.interval = row.interval;
      c.length = row.length;
      if (row.dataOut) c.data = Pattern(size_t(row.length), seqnum);
      kernel.Submit(c);
      uint32_t mid = 0;
      ur::Transfer t = rig.NextTransfer(&mid);
      ASSERT_TRUE(t.valid);
      EXPECT_EQ(9u, t.function);
      EXPECT_EQ(16u, t.urbLength);
      EXPECT_EQ(seqnum, t.requestId);
      EXPECT_EQ(row.in, t.in);
      EXPECT_EQ(Le32(row.pipe) + Le32(row.usbdFlags), t.urbBody);
      EXPECT_EQ(uint32_t(row.length), t.bufferLength);
      // For the IN rows c.data is empty, so this also shows that an IN request carries a buffer
      // length but no bytes.
      EXPECT_EQ(c.data, t.data);
      rig.Answer(mid, seqnum, 0, 0, row.in ? Pattern(size_t(row.length), 1) : "");
      ui::Reply r;
      ASSERT_TRUE(kernel.WaitReply(r)) << kernel.Broken();
      EXPECT_EQ(seqnum, r.seqnum);
      EXPECT_EQ(row.length, r.actualLength);
    }
    // Asked of the function directly, because isochronous submits are refused before a request is
    // sent and so never show a pipe. A submit that has packets is type 1.
    EXPECT_EQ(1u, usb::usbip::server::Interface::EndpointType({0, 0, 0, 1, 5}, [] {
                usb::usbip::protocol::Submit s;
                s.numberOfPackets = 2;
                return s;
              }()));
  });
}

TEST(UsbIpEndpoint, OutDataArrivingInPiecesIsOneRequest) {
  kit::RunInLoop([] {
    Rig rig;
    ui::Kernel& kernel = rig.Attach();
    ui::SubmitCmd c;
    c.seqnum = 3;
    c.direction = 0;
    c.ep = 2;
    c.length = 16384;
    c.data = Pattern(16384, 9);
    kernel.Remember(c);
    const std::string bytes = ui::Submit(c);
    // The 48-byte header and 16384 bytes of data make 16432, sent as three pieces of 5000 and one
    // of 1432. The first piece ends inside the data, so the endpoint has to keep what it has until
    // the rest arrives.
    for (size_t at = 0; at < bytes.size(); at += 5000) {
      kernel.Send(bytes.substr(at, 5000));
      // Gives the endpoint a chance to read each piece by itself; sent back to back they could
      // arrive as one.
      kit::Settle(3);
    }
    ur::Transfer t = rig.NextTransfer();
    ASSERT_TRUE(t.valid);
    EXPECT_FALSE(t.in);
    EXPECT_EQ(c.data, t.data);
  });
}

// An OUT answer brings no data, so success reports the full requested length and failure reports
// 0. IN data is cut to the kernel's buffer, 100 bytes to 64, and is kept even when the transfer
// failed. A stall becomes -32 (EPIPE) and any other failure in the table, including a bad result
// code, -71 (EPROTO). The pending status 0x40000000 has its top bit clear and so counts as
// success.
TEST(UsbIpEndpoint, RepliesTellTheKernelWhatTheDeviceDid) {
  const uint32_t STALL = 0xC0000004, BABBLE = 0xC0000012, E_FAIL = 0x80004005;
  struct Row {
    const char* name;
    uint32_t direction, ep;
    std::string setup;
    int32_t length;
    uint32_t usbd, hResult;
    std::string answer;
    int32_t status, actual;
  } rows[] = {
      {"bulk OUT done", 0, 2, "", 512, 0, 0, "", 0, 512},
      {"bulk OUT stalled", 0, 2, "", 512, STALL, 0, "", -32, 0},
      {"bulk OUT failed otherwise", 0, 2, "", 512, BABBLE, 0, "", -71, 0},
      {"bulk OUT failed result code", 0, 2, "", 512, 0, E_FAIL, "", -71, 0},
      {"bulk IN cut to the buffer", 1, 1, "", 64, 0, 0, Pattern(100, 4), 0, 64},
      {"bulk IN short", 1, 1, "", 64, 0, 0, Pattern(10, 4), 0, 10},
      {"bulk IN failed keeps its data", 1, 1, "", 64, BABBLE, 0, Pattern(10, 4), -71, 10},
      {"control OUT with data", 0, 0, ui::Setup(0x21, 9, 0x200, 0, 4), 4, 0, 0, "", 0, 4},
      {"control OUT without data", 0, 0, ui::Setup(0, 9, 1, 0, 0), 0, 0, 0, "", 0, 0},
      {"control OUT without data, stalled", 0, 0, ui::Setup(0, 9, 1, 0, 0), 0, STALL, 0, "", -32, 0},
      {"control IN cut to the buffer", 1, 0, GET_DEVICE_DESCRIPTOR, 8, 0, 0, Pattern(18, 5), 0, 8},
      {"pending status is no failure", 1, 1, "", 8, 0x40000000, 0, Pattern(8, 6), 0, 8},
  };
  kit::RunInLoop([&] {
    Rig rig;
    ui::Kernel& kernel = rig.Attach();
    uint32_t seqnum = 100;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      ui::SubmitCmd c;
      c.seqnum = ++seqnum;
      c.direction = row.direction;
      c.ep = row.ep;
      c.length = row.length;
      // Rows without a setup text leave the default of the command in place; only control
      // transfers need one.
      if (!row.setup.empty()) c.setup = row.setup;
      if (row.direction == 0) c.data = Pattern(size_t(row.length), 2);
      kernel.Submit(c);
      uint32_t mid = 0;
      ur::Transfer t = rig.NextTransfer(&mid);
      ASSERT_TRUE(t.valid);
      // A control OUT without data goes as IN of no length.
      EXPECT_EQ(row.direction == 1 || (row.ep == 0 && row.length == 0), t.in);
      rig.Answer(mid, seqnum, row.usbd, row.hResult, row.answer);
      ui::Reply r;
      ASSERT_TRUE(kernel.WaitReply(r)) << kernel.Broken();
      EXPECT_EQ(3u, r.command);
      EXPECT_EQ(seqnum, r.seqnum);
      EXPECT_EQ(row.status, r.status);
      EXPECT_EQ(row.actual, r.actualLength);
      // The result code from the peer travels to the kernel in the error count field, bit for bit,
      // hence the cast of 0x80004005 to a signed number.
      EXPECT_EQ(int32_t(row.hResult), r.errorCount);
      if (row.direction == 1) {
        EXPECT_EQ(row.answer.substr(0, size_t(row.actual)), r.data);
      }
      // Surplus bytes would be taken for the header of the next reply and put the whole stream out
      // of step.
      EXPECT_TRUE(kernel.Received().empty()) << "nothing behind the reply";
    }
  });
}

TEST(UsbIpEndpoint, UnlinkingAPendingSubmitAnswersAtOnceAndDropsItsLateAnswer) {
  kit::RunInLoop([] {
    Rig rig;
    ui::Kernel& kernel = rig.Attach();
    ui::SubmitCmd c;
    c.seqnum = 20;
    c.direction = 1;
    c.ep = 1;
    c.flags = 0x200;
    c.interval = 10;
    c.length = 8;
    kernel.Submit(c);
    uint32_t mid = 0;
    ASSERT_TRUE(rig.NextTransfer(&mid).valid);

    // The unlink has a seqnum of its own, 21, and names the submit it withdraws, 20. The reply
    // goes by the first and the cancel sent to the peer by the second.
    kernel.Send(ui::Unlink(21, 20, 0x10001, 1));
    ui::Reply r;
    ASSERT_TRUE(kernel.WaitReply(r)) << kernel.Broken();
    // Unlike a submit's reply, this one repeats the device id and direction of the command. Status
    // -104 (ECONNRESET) says that the submit was still pending and has been withdrawn. Six words
    // and 24 zero bytes make the usual 48.
    EXPECT_EQ(Hex(ui::Be32(4) + ui::Be32(21) + ui::Be32(0x10001) + ui::Be32(1) + ui::Be32(0) +
                  ui::Be32(uint32_t(-104)) + std::string(24, '\0')),
              Hex(r.raw));
    ur::Msg m;
    ASSERT_TRUE(rig.peer.WaitMessage(m));
    EXPECT_EQ(ur::CANCEL_REQUEST, m.functionId);
    EXPECT_EQ(Le32(20), m.body);

    // The device answers anyway, then the kernel submits again: only the new
    // submit is answered.
    rig.Answer(mid, 20, 0xC0010000, 0, "");
    // A reply for 20 would reach the kernel before the one for 22, so reading 22 first proves that
    // the late answer was dropped.
    c.seqnum = 22;
    kernel.Submit(c);
    uint32_t mid2 = 0;
    ASSERT_TRUE(rig.NextTransfer(&mid2).valid);
    rig.Answer(mid2, 22, 0, 0, "abc");
    ASSERT_TRUE(kernel.WaitReply(r)) << kernel.Broken();
    EXPECT_EQ(22u, r.seqnum);
    EXPECT_EQ("abc", r.data);
    // Leaves time for a stray reply to arrive before the buffer is checked.
    kit::Settle();
    EXPECT_TRUE(kernel.Received().empty());
  });
}

TEST(UsbIpEndpoint, UnlinkingAnAnsweredSubmitStillCancelsIt) {
  kit::RunInLoop([] {
    Rig rig;
    ui::Kernel& kernel = rig.Attach();
    ui::SubmitCmd c;
    c.seqnum = 30;
    c.ep = 1;
    c.length = 4;
    kernel.Submit(c);
    uint32_t mid = 0;
    ASSERT_TRUE(rig.NextTransfer(&mid).valid);
    rig.Answer(mid, 30, 0, 0, "wxyz");
    ui::Reply r;
    ASSERT_TRUE(kernel.WaitReply(r));
    // Submit 30 has its reply already, so the unlink is answered with status 0 and not -104. The
    // cancel still goes out to the peer.
    kernel.Send(ui::Unlink(31, 30));
    ASSERT_TRUE(kernel.WaitReply(r)) << kernel.Broken();
    EXPECT_EQ(4u, r.command);
    EXPECT_EQ(31u, r.seqnum);
    EXPECT_EQ(0, r.status);
    ur::Msg m;
    ASSERT_TRUE(rig.peer.WaitMessage(m));
    EXPECT_EQ(ur::CANCEL_REQUEST, m.functionId);
    EXPECT_EQ(Le32(30), m.body);
  });
}

// Each refusal has status -108 (ESHUTDOWN), no data, and the start frame and packet count of the
// submit. For OUT the 576 bytes of data and the descriptors behind them must still be read off the
// socket, or they would be taken for the next command.
TEST(UsbIpEndpoint, IsochronousSubmitsAreRefusedWithTheirOwnDescriptors) {
  kit::RunInLoop([] {
    Rig rig;
    ui::Kernel& kernel = rig.Attach();
    for (uint32_t direction : {1u, 0u}) {
      SCOPED_TRACE(direction ? "IN" : "OUT");
      ui::SubmitCmd c;
      c.seqnum = 40 + direction;
      c.direction = direction;
      c.ep = 4;
      c.length = 3 * 192;
      c.startFrame = 77;
      c.packets = 3;
      c.interval = 1;
      if (!direction) c.data = Pattern(3 * 192, 1);
      // Three packets of 192 bytes at offsets 0, 192 and 384, filling the 576-byte buffer exactly.
      for (uint32_t i = 0; i < 3; ++i) c.iso += ui::IsoPacket(i * 192, 192);
      kernel.Submit(c);
      ui::Reply r;
      ASSERT_TRUE(kernel.WaitReply(r)) << kernel.Broken();
      EXPECT_EQ(c.seqnum, r.seqnum);
      EXPECT_EQ(-108, r.status);
      EXPECT_EQ(0, r.actualLength);
      EXPECT_EQ(77, r.startFrame);
      EXPECT_EQ(3, r.packets);
      std::string iso;
      // The descriptors come back with their own offset and length, an actual length of 0, and the
      // refusal status in each packet as well.
      for (uint32_t i = 0; i < 3; ++i) iso += ui::IsoPacket(i * 192, 192, 0, -108);
      EXPECT_EQ(Hex(iso), Hex(r.iso));
    }
    // Nothing went to the device, and the stream is still in step.
    ui::SubmitCmd c;
    // This is the first transfer the peer sees; had an isochronous submit slipped through, its
    // request id would be 41 or 40.
    c.seqnum = 50;
    c.ep = 1;
    c.length = 1;
    kernel.Submit(c);
    ur::Transfer t = rig.NextTransfer();
    ASSERT_TRUE(t.valid);
    EXPECT_EQ(50u, t.requestId);
  });
}

TEST(UsbIpEndpoint, ABrokenCommandStreamDetachesTheDevice) {
  // Starts from a valid submit and lets the row spoil it, so that only the changed fields can be
  // the cause of the refusal.
  auto submit = [](auto change) {
    ui::SubmitCmd c;
    c.seqnum = 60;
    c.ep = 1;
    c.length = 8;
    change(c);
    return ui::Submit(c);
  };
  // The unknown command is padded with 44 bytes to a full 48-byte header, so it is refused for its
  // number and not left waiting for more input. The length row is one byte above 16 MiB.
  struct Row {
    const char* name;
    std::string bytes;
    const char* log;
  } rows[] = {
      {"unknown command", ui::Be32(7) + std::string(44, '\0'), "Unknown command:7"},
      {"length past the cap", submit([](ui::SubmitCmd& c) { c.length = (16 << 20) + 1; }), "out of range"},
      {"negative length", submit([](ui::SubmitCmd& c) { c.length = -1; }), "out of range"},
      {"direction neither way", submit([](ui::SubmitCmd& c) { c.direction = 2; }), "neither in nor out"},
      {"too many packets", submit([](ui::SubmitCmd& c) { c.packets = 1025; }), "too many isochronous packets"},
      {"packet outside the buffer", submit([](ui::SubmitCmd& c) {
         // Offset 4 plus length 5 ends at 9, one byte past the 8-byte buffer.
         c.packets = 1;
         c.iso = ui::IsoPacket(4, 5);
       }),
       "outside the transfer buffer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kit::RunInLoop([&] {
      kit::LogCapture log(4);
      Rig rig;
      ui::Kernel& kernel = rig.Attach();
      // Read now, because the port becomes -1 once the device is detached and the detach line has
      // to be compared with the old one.
      const int port = rig.Port();
      // A good command first, which is still carried out.
      ui::SubmitCmd good;
      good.seqnum = 59;
      good.ep = 1;
      good.length = 2;
      kernel.Submit(good);
      kernel.Send(row.bytes);
      EXPECT_TRUE(kernel.WaitClosed());
      // The good command came before the broken one in the same stream, so its request must reach
      // the peer although the kernel's socket is closed by now.
      EXPECT_TRUE(rig.NextTransfer().valid);
      EXPECT_EQ(std::vector<std::string>{std::to_string(port)}, rig.vhci.Lines(usb::usbip::server::VHCI_DETACH_PATH));
      EXPECT_EQ(-1, rig.Port()) << "the record stays, without a port";
      EXPECT_NE(std::string::npos, log.Take().find(row.log));
      // The redirection side goes on; its retract removes the record quietly.
      rig.peer.Send(ur::RetractDevice(Mouse()));
      ASSERT_TRUE(kit::RunUntil([&] { return rig.bus->CountDevices() == 0; }));
      // Still the one line from the broken stream: a record without a port is removed without a
      // second detach.
      EXPECT_EQ(1u, rig.vhci.Lines(usb::usbip::server::VHCI_DETACH_PATH).size());
      EXPECT_EQ(std::string::npos, log.Take().find("failed to detach"));
    });
  }
}

TEST(UsbIpEndpoint, TheKernelClosingItsEndDetachesTheDevice) {
  kit::RunInLoop([] {
    Rig rig;
    rig.Attach();
    ui::SubmitCmd c;
    c.seqnum = 1;
    c.ep = 1;
    c.length = 8;
    rig.kernel->Submit(c);
    ASSERT_TRUE(rig.NextTransfer().valid);
    shutdown(rig.vhci.KernelFd(0), SHUT_RDWR);
    ASSERT_TRUE(kit::RunUntil([&] { return rig.Port() == -1; }));
    EXPECT_EQ(std::vector<std::string>{"0"}, rig.vhci.Lines(usb::usbip::server::VHCI_DETACH_PATH));
  });
}

TEST(UsbIpEndpoint, SubmitsPastTheBoundWaitInTheSocketUntilOneIsAnswered) {
  kit::RunInLoop([] {
    Rig rig;
    ui::Kernel& kernel = rig.Attach();
    // Two more than the bound: one to be let through by the first answer, and one to show that a
    // single answer frees a single place.
    const uint32_t n = uint32_t(usb::usbip::server::MAX_PENDING) + 2;
    for (uint32_t i = 1; i <= n; ++i) {
      ui::SubmitCmd c;
      c.seqnum = i;
      c.ep = 1;
      c.interval = 1;
      c.length = 8;
      kernel.Submit(c);
    }
    std::vector<uint32_t> mids;
    for (uint32_t i = 0; i < usb::usbip::server::MAX_PENDING; ++i) {
      uint32_t mid = 0;
      ur::Transfer t = rig.NextTransfer(&mid);
      ASSERT_TRUE(t.valid);
      // Requests leave in the order of the submits, which lets the test answer seqnum 1 through
      // mids[0].
      ASSERT_EQ(i + 1, t.requestId);
      mids.push_back(mid);
    }
    // Time in which a request past the bound would show up, since its absence cannot be waited
    // for.
    kit::RunFor(50);
    ur::Msg m;
    EXPECT_FALSE(ur::TakeMessage(rig.peer.Received(), m)) << "the bound holds";
    rig.Answer(mids[0], 1, 0, 0, "x");
    ui::Reply reply;
    ASSERT_TRUE(kernel.WaitReply(reply));
    EXPECT_EQ(1u, reply.seqnum);
    ur::Transfer t = rig.NextTransfer();
    ASSERT_TRUE(t.valid);
    // Submit MAX_PENDING + 1 takes the place that was freed; the last one has to stay in the
    // socket, which the check after the next wait confirms.
    EXPECT_EQ(usb::usbip::server::MAX_PENDING + 1, t.requestId);
    kit::RunFor(20);
    EXPECT_FALSE(ur::TakeMessage(rig.peer.Received(), m));
  });
}

TEST(UsbIpEndpoint, RetractWithSubmitsPendingDetachesAndLeavesNothingBehind) {
  kit::RunInLoop([] {
    Rig rig;
    ui::Kernel& kernel = rig.Attach();
    for (uint32_t i = 1; i <= 5; ++i) {
      ui::SubmitCmd c;
      c.seqnum = i;
      c.ep = 1;
      c.interval = 1;
      c.length = 8;
      kernel.Submit(c);
      // Taking each request at the peer makes sure that all five submits are pending there before
      // the retract is sent.
      ASSERT_TRUE(rig.NextTransfer().valid);
    }
    rig.peer.Send(ur::RetractDevice(Mouse()));
    ASSERT_TRUE(kit::RunUntil([&] { return rig.bus->CountDevices() == 0; }));
    EXPECT_EQ(std::vector<std::string>{"0"}, rig.vhci.Lines(usb::usbip::server::VHCI_DETACH_PATH));
    EXPECT_TRUE(kernel.WaitClosed());
    // The kernel learns of the end from the detach and the closed socket alone; the five submits
    // get no error replies.
    EXPECT_TRUE(kernel.Received().empty()) << "no reply for the abandoned submits";
  });
}

}  // namespace
