// The request engine behind a device: request bytes and message ids, answers
// matched in any order, retract and end of stream with requests outstanding,
// messages larger than the first read and above the cap, a slow peer behind
// a tiny socket buffer, malformed answers, and descriptors that come back.
// The peer speaks the protocol tables through the test kit.
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/completion.h"
#include "tests/support/fds.h"
#include "tests/usb/protocol/encode/fixture.h"

namespace {

using namespace usbtest;
using usb::TransferRequestOp;
using usb::Urb;

// Issues requests through the engine of an attached device while the peer end answers, stays
// silent, sends malformed messages or closes. Message ids count from 1 for each new engine,
// cancels included, and an answer is matched by message id and function together. In and Out
// return an operation that a test can keep and inspect, or hand to Watch, which notes its callback
// in a Seen. Attach has to come before any request, since it yields the engine, and that engine
// lasts no longer than its device.
const std::string SETUP_GET_DEVICE_DESCRIPTOR = std::string("\x80\x06\x00\x01\x00\x00\x12\x00", 8);

// The default setup packet asks for the device descriptor, and its last two bytes, 0x12 0x00, hold
// the length 18 that the tests also pass to In. The constant is built with an explicit length of 8
// because it contains zero bytes. The copy goes by the string's length, so a setup given here must
// fit into setupPacket.
Urb Control(uint32_t requestId, const std::string& setup = SETUP_GET_DEVICE_DESCRIPTOR) {
  Urb urb(Urb::CONTROL_TRANSFER);
  urb.requestId = requestId;
  auto* body = urb.GetBody<usb::UrbControlTransfer>();
  body->transferFlags = 8;
  std::copy(setup.begin(), setup.end(), body->setupPacket.begin());
  return urb;
}

Urb Bulk(uint32_t requestId, uint32_t pipe, uint32_t flags) {
  Urb urb(Urb::BULK_OR_INTERRUPT_TRANSFER);
  urb.requestId = requestId;
  auto* body = urb.GetBody<usb::UrbBulkOrInterruptTransfer>();
  body->pipeHandle = pipe;
  body->transferFlags = flags;
  return urb;
}

// The 1 marks the IN direction. The buffer has a length but no data: it states how many bytes the
// answer may bring, and that number goes out as the last field of the request.
std::unique_ptr<TransferRequestOp> In(usb::IInterface& engine, const Urb& urb, uint32_t length) {
  return engine.TransferRequest(urb, 1, buffer::Buffer(nullptr, length));
}

// The 0 marks the OUT direction. Here the buffer's length goes out followed by the bytes
// themselves.
std::unique_ptr<TransferRequestOp> Out(usb::IInterface& engine, const Urb& urb, const std::string& data) {
  return engine.TransferRequest(urb, 0, buffer::Buffer(data.data(), data.size()));
}

// Where a completion's callback writes what it saw.
struct Seen {
  std::vector<std::string> order;
  int runs = 0;
};

// Takes the operation over, so the caller has no handle to it afterwards. The callback holds seen
// by reference, so the Seen must outlive the operation, while name is copied. A completed or
// cancelled operation runs the callback once; an abandoned one does not run it.
void Watch(std::unique_ptr<TransferRequestOp> op, Seen& seen, const std::string& name) {
  async::OnCompletion<TransferRequestOp>(std::move(op), [&seen, name](TransferRequestOp&) {
    ++seen.runs;
    seen.order.push_back(name);
  });
}

TEST(UsbEngine, AnswersInAnyOrderCompleteTheirOwnRequests) {
  kit::RunInLoop([] {
    Session s;
    usb::IInterface& engine = s.Attach();
    auto control = In(engine, Control(7), 18);
    auto bulk = In(engine, Bulk(8, 0x281, 3), 64);

    ur::Msg m;
    // In the expected body the URB takes 2 + 2 + 4 + 4 + 4 + 8 = 24 bytes: size, function, request
    // id, pipe, flags and setup packet. The leading length is that 24 with the top bit set for IN,
    // and the 18 at the end is the buffer length.
    ASSERT_TRUE(s.peer.WaitMessage(m));
    EXPECT_EQ(1u, m.messageId);
    EXPECT_EQ(ur::TRANSFER_REQUEST, m.functionId);
    // The control IN request of the protocol's example, byte for byte.
    EXPECT_EQ(ur::Le32(24 | 0x80000000u) + ur::Le16(24) + ur::Le16(8) + ur::Le32(7) + ur::Le32(0) + ur::Le32(8) +
                  SETUP_GET_DEVICE_DESCRIPTOR + ur::Le32(18),
              m.body);
    ASSERT_TRUE(s.peer.WaitMessage(m));
    EXPECT_EQ(2u, m.messageId);
    ur::Transfer t = ur::ParseTransfer(m.body);
    ASSERT_TRUE(t.valid);
    EXPECT_TRUE(t.in);
    EXPECT_EQ(9u, t.function);
    EXPECT_EQ(8u, t.requestId);
    EXPECT_EQ(ur::Le32(0x281) + ur::Le32(3), t.urbBody);
    EXPECT_EQ(64u, t.bufferLength);

    const std::string descriptor = Pattern(18, 1), report = Pattern(5, 2);
    // Both answers in one write, the later request's first.
    s.peer.Send(ur::Message(2, ur::TRANSFER_RSP, ur::TransferResponseBody(8, 0, 0, report)) +
                ur::Message(1, ur::TRANSFER_RSP, ur::TransferResponseBody(7, 0xC0000004, 0, descriptor)));
    // Waits for the control request because its answer comes second in the write; by then the bulk
    // answer before it must have been handled, which the next line asserts without waiting.
    ASSERT_TRUE(kit::RunUntil([&] { return control->GetStatus() == async::IOp::COMPLETE; }));
    ASSERT_EQ(async::IOp::COMPLETE, bulk->GetStatus());
    usb::TransferResponse& c = control->GetResult();
    EXPECT_EQ(7u, c.requestId);
    // An error status from the device is a result like any other: the operation still completes
    // and its data is still delivered.
    EXPECT_EQ(0xC0000004u, c.result.status);
    EXPECT_EQ(descriptor, std::string(reinterpret_cast<const char*>(c.output.Data()), c.output.Size()));
    EXPECT_FALSE(c.output.IsView()) << "the result outlives the receive buffer";
    usb::TransferResponse& b = bulk->GetResult();
    EXPECT_EQ(8u, b.requestId);
    EXPECT_EQ(report, std::string(reinterpret_cast<const char*>(b.output.Data()), b.output.Size()));
    EXPECT_EQ(0u, s.Engine().CountPending());
  });
}

TEST(UsbEngine, ACompletedTransferTurnsBackIntoThePeersMessage) {
  kit::RunInLoop([] {
    Session s;
    usb::IInterface& engine = s.Attach();
    auto in = In(engine, Control(7), 18);
    auto out = Out(engine, Bulk(8, 0x02, 2), "hello");
    const std::string inBody = ur::TransferResponseBody(7, 0, 0, Pattern(18, 5));
    // The peer's cbUrbResult and result size may be wrong; the message is rebuilt right.
    std::string outBody = ur::TransferResponseBody(8, 0xC0000004, 0, "", 0);
    // Bytes 4 and 8 are the low bytes of the two little-endian fields, so the lengths they declare
    // no longer fit the message.
    outBody[4] = 99;
    outBody[8] = 42;
    s.peer.Send(ur::Message(1, ur::TRANSFER_RSP, inBody) + ur::Message(2, ur::TRANSFER_RSP, outBody));
    ASSERT_TRUE(kit::RunUntil([&] { return out->GetStatus() == async::IOp::COMPLETE; }));
    // For the OUT transfer the peer's answer was built with a size of 0, yet the rebuilt message
    // is expected with 5, the length of "hello".
    struct Row {
      TransferRequestOp* op;
      std::string bytes;
    } rows[] = {
        {in.get(), inBody},
        {out.get(), ur::TransferResponseBody(8, 0xC0000004, 0, "", 5)},
    };
    for (const Row& row : rows) {
      usb::TransferResponse message = usb::protocol::encode::ResponseOf(*row.op);
      // The string gets exactly EncodedSize bytes, so the comparison below checks that size as
      // well as what Serialize writes.
      std::string bytes(message.EncodedSize(), '\0');
      encoding::Writer w(&bytes[0], bytes.size());
      message.Serialize(w);
      EXPECT_EQ(row.bytes, bytes);
    }
  });
}

TEST(UsbEngine, MessageIdsCountFromOneAcrossCancelsAndMatchExactly) {
  kit::LogCapture log;
  kit::RunInLoop([&] {
    Session s;
    usb::IInterface& engine = s.Attach();
    auto first = Out(engine, Bulk(5, 0x02, 2), "hello");
    // 0x80000005 without its top bit is 5, the value found in the cancel message below. The cancel
    // takes message id 2, which is why the next transfer gets 3.
    engine.CancelRequest(0x80000005u);  // the same request id, masked as the URB's is
    auto second = In(engine, Bulk(6, 0x281, 3), 8);
    ur::Msg m;
    ASSERT_TRUE(s.peer.WaitMessage(m));
    EXPECT_EQ(1u, m.messageId);
    EXPECT_EQ(
        ur::Le32(16) + ur::Le16(16) + ur::Le16(9) + ur::Le32(5) + ur::Le32(2) + ur::Le32(2) + ur::Le32(5) + "hello",
        m.body);
    ASSERT_TRUE(s.peer.WaitMessage(m));
    EXPECT_EQ(2u, m.messageId);
    EXPECT_EQ(ur::CANCEL_REQUEST, m.functionId);
    EXPECT_EQ(ur::Le32(5), m.body);
    ASSERT_TRUE(s.peer.WaitMessage(m));
    EXPECT_EQ(3u, m.messageId);
    // The cancelled transfer stays pending too: the cancel asks the peer to give up, and the
    // transfer still waits for its own answer, which completes it further down.
    EXPECT_EQ(2u, s.Engine().CountPending()) << "a cancel has no answer to wait for";

    // The right function with the cancel's message id, and the right id with
    // another function: neither is an answer.
    log.Take();
    s.peer.Send(ur::Message(2, ur::TRANSFER_RSP, ur::TransferResponseBody(5, 0, 0, "")) +
                ur::Message(1, ur::IO_CONTROL_RSP, ur::IoControlResponseBody(5, 0, 0, "")));
    // The message with id 1 was sent second, so once its line is logged both wrong answers have
    // been handled and the checks below are not made too early.
    ASSERT_TRUE(kit::RunUntil([&] { return Contains(Lines(log.Take()), "mId:1"); }));
    EXPECT_EQ(2u, s.Engine().CountPending());
    EXPECT_EQ(async::IOp::STARTED, first->GetStatus());
    s.peer.Send(ur::Message(1, ur::TRANSFER_RSP, ur::TransferResponseBody(5, 0, 0, "", 5)));
    ASSERT_TRUE(kit::RunUntil([&] { return first->GetStatus() == async::IOp::COMPLETE; }));
    EXPECT_FALSE(first->GetResult().output.IsPresent()) << "an OUT answer carries no data";
    EXPECT_EQ(1u, s.Engine().CountPending());
  });
}

TEST(UsbEngine, IoControlAndDeviceTextRequestsWorkTheSameWay) {
  kit::RunInLoop([] {
    Session s;
    usb::IInterface& engine = s.Attach();
    // The arguments are the control code, an empty input, an output size of 4 and the request id
    // 77. The body sends them in that order, with the input as a length of 0.
    auto status = engine.IoControl(0x00220013, buffer::Buffer(), 4, 77);
    auto text = engine.QueryDeviceText(0, 0x409);
    ur::Msg m;
    ASSERT_TRUE(s.peer.WaitMessage(m));
    EXPECT_EQ(ur::IO_CONTROL, m.functionId);
    EXPECT_EQ(ur::Le32(0x00220013) + ur::Le32(0) + ur::Le32(4) + ur::Le32(77), m.body);
    ASSERT_TRUE(s.peer.WaitMessage(m));
    EXPECT_EQ(2u, m.messageId);
    EXPECT_EQ(ur::QUERY_DEVICE_TEXT, m.functionId);
    EXPECT_EQ(ur::Le32(0) + ur::Le32(0x409), m.body);
    // The text goes out as UTF-16 and is expected back as a narrow string. Again the later request
    // is answered first, so waiting for the other one covers both.
    s.peer.Send(ur::Message(2, ur::QUERY_DEVICE_TEXT_RSP, ur::DeviceTextResponseBody(0, u"Optical Mouse")) +
                ur::Message(1, ur::IO_CONTROL_RSP, ur::IoControlResponseBody(77, 0, 4, std::string("\x03\0\0\0", 4))));
    ASSERT_TRUE(kit::RunUntil([&] { return status->GetStatus() == async::IOp::COMPLETE; }));
    ASSERT_EQ(async::IOp::COMPLETE, text->GetStatus());
    EXPECT_EQ(77u, status->GetResult().requestId);
    EXPECT_EQ(std::string("\x03\0\0\0", 4),
              std::string(reinterpret_cast<const char*>(status->GetResult().output.Data()), 4));
    EXPECT_EQ("Optical Mouse", text->GetResult().text);
  });
}

TEST(UsbEngine, AnAnswerSplitAnywhereCompletesOnceWhole) {
  const std::string body = ur::TransferResponseBody(7, 0, 0, Pattern(18, 3));
  const std::string answer = ur::Message(1, ur::TRANSFER_RSP, body);
  // The cuts go through the 12-byte header as well as the body. Each one uses a new session, so
  // the request has message id 1 every time and the same answer bytes fit.
  for (size_t cut = 1; cut < answer.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    kit::RunInLoop([&] {
      Session s;
      usb::IInterface& engine = s.Attach();
      auto op = In(engine, Control(7), 18);
      s.peer.Send(answer.substr(0, cut));
      kit::Settle(3);
      // Part of an answer, even one that lacks a single byte, must not complete the operation.
      EXPECT_EQ(async::IOp::STARTED, op->GetStatus());
      s.peer.Send(answer.substr(cut));
      ASSERT_TRUE(kit::RunUntil([&] { return op->GetStatus() == async::IOp::COMPLETE; }));
      EXPECT_EQ(Pattern(18, 3), std::string(reinterpret_cast<const char*>(op->GetResult().output.Data()), 18));
    });
  }
}

TEST(UsbEngine, AnAnswerLargerThanTheFirstReadIsNotTheEndOfTheStream) {
  kit::RunInLoop([] {
    Session s;
    usb::IInterface& engine = s.Attach();
    const std::string data = Pattern(16384, 4);
    auto op = In(engine, Bulk(1, 0x281, 3), 16384);
    s.peer.Send(ur::Message(1, ur::TRANSFER_RSP, ur::TransferResponseBody(1, 0, 0, data)));
    ASSERT_TRUE(kit::RunUntil([&] { return op->GetStatus() == async::IOp::COMPLETE; }));
    // Comparing all 16384 bytes shows that the pieces of several reads were joined in order and
    // without loss.
    const usb::Payload& out = op->GetResult().output;
    EXPECT_EQ(data, std::string(reinterpret_cast<const char*>(out.Data()), out.Size()));
    EXPECT_FALSE(s.usb->IsStopped());
    EXPECT_NE(nullptr, s.recorder.device);
  });
}

TEST(UsbEngine, RetractAndANewAddInOneReadReplaceTheDevice) {
  kit::RunInLoop([] {
    Session s;
    usb::IInterface& engine = s.Attach();
    Seen seen;
    Watch(In(engine, Bulk(1, 0x281, 3), 8), seen, "old");
    ur::DeviceIdentity keyboard = Mouse();
    // 0x1234 is the 4660 in the last expected event, which tells the new device from the old one
    // with vendor 1133.
    keyboard.vendor = 0x1234;
    s.peer.Send(ur::RetractDevice(Mouse()) + ur::AddDevice(keyboard));
    ASSERT_TRUE(kit::RunUntil([&] { return s.recorder.events.size() == 3; }));
    EXPECT_EQ((std::vector<std::string>{"attach 1 1133", "detach 1 1133", "attach 1 4660"}), s.recorder.events);
    EXPECT_EQ(0x1234, s.usb->GetDevice()->GetDescriptor().vendorId);
    // The old device's request went with it; the new engine starts afresh.
    kit::Settle(3);
    EXPECT_EQ(0, seen.runs);
    // Goes through the recorder's current device because the reference named engine belongs to the
    // device that was retracted.
    auto op = In(s.recorder.device->GetInterface(), Bulk(2, 0x281, 3), 8);
    ur::Msg m;
    // The first wait takes the old device's transfer, which the peer had not read yet. The second
    // gets the new engine's first request, with message id 1 and not 2.
    ASSERT_TRUE(s.peer.WaitMessage(m));
    ASSERT_TRUE(s.peer.WaitMessage(m));
    EXPECT_EQ(1u, m.messageId);
  });
}

TEST(UsbEngine, TheEndOfTheStreamAbandonsPendingRequestsAndTheLoopEnds) {
  kit::LogCapture log;
  const int before = kit::CountFds();
  Seen seen;
  kit::RunInLoop([&] {
    auto s = std::make_unique<Session>();
    usb::IInterface& engine = s->Attach();
    for (int i = 0; i < 10; ++i) Watch(In(engine, Bulk(uint32_t(i), 0x283, 3), 8), seen, std::to_string(i));
    // Two descriptors for the socket pair and two pipe ends for each of the ten operations make 22
    // above the starting count.
    EXPECT_EQ(before + 2 + 20, kit::CountFds()) << "the pair and a pipe per operation";
    s->pair.CloseFar();
    ASSERT_TRUE(kit::RunUntil([&] { return s->usb->IsStopped(); }));
    EXPECT_EQ((std::vector<std::string>{"attach 1 1133", "detach 1 1133"}), s->recorder.events);
    EXPECT_TRUE(Contains(Lines(log.Take()), "W usb.protocol.encode.OnData\tEOS"));
    kit::Settle(3);
    // The session has to go while the loop still exists, and before the final descriptor count,
    // which expects its near socket to be closed.
    s.reset();
    // RunInLoop fails if a completion is still registered.
  });
  EXPECT_EQ(0, seen.runs) << "abandoned operations do not call back";
  EXPECT_EQ(before, kit::CountFds());
}

TEST(UsbEngine, AHundredOperationsGiveBackEveryDescriptorHoweverTheyEnd) {
  const int before = kit::CountFds();
  Seen seen;
  kit::RunInLoop([&] {
    Session s;
    usb::IInterface& engine = s.Attach();
    std::vector<std::unique_ptr<TransferRequestOp>> kept;
    for (uint32_t i = 0; i < 100; ++i) {
      auto op = In(engine, Bulk(i, 0x281, 3), 4);
      // This picks 1, 5, ... 97, which is 25 operations; the other 75 go to Watch.
      if (i % 4 == 1)
        kept.push_back(std::move(op));  // deleted by hand while pending
      else
        Watch(std::move(op), seen, "");
    }
    // One of the kept operations is cancelled before it is deleted and the other 24 are deleted
    // while still pending, so both ways out are covered.
    kept[0]->Cancel();
    kept.clear();
    std::string answers;
    // Message ids are one above the request ids, so odd ids 1 to 99 answer the even requests 0 to
    // 98. Those 50 are all watched. Left over are 3, 7, ... 99, another 25, which stay pending
    // until the retract.
    for (uint32_t i = 1; i <= 100; i += 2)
      answers += ur::Message(i, ur::TRANSFER_RSP, ur::TransferResponseBody(i - 1, 0, 0, "abcd"));
    s.peer.Send(answers);
    ASSERT_TRUE(kit::RunUntil([&] { return seen.runs == 50; }));
    // The rest go with the device.
    s.peer.Send(ur::RetractDevice(Mouse()));
    ASSERT_TRUE(kit::RunUntil([&] { return s.recorder.device == nullptr; }));
    kit::Settle(5);
  });
  // Still 50 after the retract: the 25 abandoned operations released their descriptors without
  // calling back.
  EXPECT_EQ(50, seen.runs);
  EXPECT_EQ(before, kit::CountFds());
}

TEST(UsbEngine, ALateAnswerToADeletedOperationIsDropped) {
  kit::LogCapture log;
  kit::RunInLoop([&] {
    Session s;
    usb::IInterface& engine = s.Attach();
    Seen seen;
    auto op = In(engine, Bulk(3, 0x281, 3), 4);
    op->Cancel();
    // Cancelling the operation itself takes it off the pending list at once, unlike CancelRequest,
    // which leaves the transfer waiting.
    EXPECT_EQ(0u, s.Engine().CountPending());
    // Watch is attached after the cancel, and the callback must still run.
    Watch(std::move(op), seen, "cancelled");
    ASSERT_TRUE(kit::RunUntil([&] { return seen.runs == 1; }));
    log.Take();
    s.peer.Send(ur::Message(1, ur::TRANSFER_RSP, ur::TransferResponseBody(3, 0, 0, "late")));
    ASSERT_TRUE(kit::RunUntil([&] { return Contains(Lines(log.Take()), "Response not handled fId:65540 mId:1"); }));
  });
}

TEST(UsbEngine, AMalformedOrOversizedMessageEndsThePeerAndSaysWhy) {
  // The message ids in the rows rely on the order of requests in the loop below: the transfer is 1
  // and the IoControl is 2. The last two rows send a 12-byte header and no body, so the declared
  // size alone must cause the refusal. The limit of 16842752 is 16 MiB plus 64 KiB, and the first
  // of these rows exceeds it by one.
  struct Row {
    const char* name;
    std::string bytes;
    const char* logged;
  } rows[] = {
      {"answer shorter than its fields", ur::Message(1, ur::TRANSFER_RSP, ur::Le32(1)),
       "E usb.protocol.encode.Interface.ProcessOp\tMalformed response to message 1 (function 65540)"},
      {"answer that breaks a rule", ur::Message(2, ur::IO_CONTROL_RSP, ur::IoControlResponseBody(9, 0xC0000001, 4, "")),
       "E usb.protocol.encode.Interface.ProcessOp\tMalformed response to message 2 (function 65538): Packets which do "
       "not have a result code of success or of insufficient buffer must have an output size of 0"},
      {"short retract event", ur::Message(0, ur::RETRACT_DEVICE_EVENT, "abc"),
       "E usb.protocol.encode.Interface.ProcessOp\tMalformed retract event"},
      {"body above the cap",
       ur::Le32(1) + ur::Le32(ur::TRANSFER_RSP) + ur::Le32(uint32_t(usb::protocol::encode::MAX_MESSAGE_BODY + 1)),
       "E usb.protocol.encode\tA message from the peer declares a body of 16842753 bytes, above the limit of "
       "16842752"},
      {"largest declaration", ur::Le32(1) + ur::Le32(ur::TRANSFER_RSP) + ur::Le32(0xFFFFFFFF),
       "declares a body of 4294967295 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kit::LogCapture log;
    Seen seen;
    kit::RunInLoop([&] {
      auto s = std::make_unique<Session>();
      usb::IInterface& engine = s->Attach();
      Watch(In(engine, Bulk(1, 0x281, 3), 4), seen, "transfer");
      auto ioctl = engine.IoControl(0x00220013, buffer::Buffer(), 4, 9);
      s->peer.Send(row.bytes);
      ASSERT_TRUE(kit::RunUntil([&] { return s->usb->IsStopped(); }));
      // The peer's end is still open, so the stop came from the bad message and not from the
      // stream ending.
      EXPECT_FALSE(s->usb->SawEndOfStream());
      EXPECT_TRUE(Contains(Lines(log.Take()), row.logged));
      EXPECT_EQ((std::vector<std::string>{"attach 1 1133", "detach 1 1133"}), s->recorder.events);
      // This operation was kept out of Watch so that its status can be read after the stop; it is
      // then released before registrations are counted.
      EXPECT_EQ(async::IOp::ABANDONED, ioctl->GetStatus());
      ioctl.reset();
      kit::Settle(3);
      EXPECT_EQ(0u, dispatch::DispatcherBase::Get()->GetRegistrationCount()) << "the loop ends by itself";
      s.reset();
    });
    EXPECT_EQ(0, seen.runs);
  }
}

TEST(UsbEngine, ATinySendBufferAndASlowReaderCutNoMessage) {
  kit::RunInLoop([] {
    Session s;
    usb::IInterface& engine = s.Attach();
    int small = 4096;
    // Linux doubles the value it is given, which still leaves the buffer smaller than one
    // 16384-byte payload, so no message can be written in one go.
    ASSERT_EQ(0, setsockopt(s.pair.NearFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)));
    s.peer.SetReading(false);
    std::vector<std::unique_ptr<TransferRequestOp>> ops;
    // The peer is not reading, so most of the 40 x 16384 = 655360 bytes must wait on the near
    // side. Each Pattern string is a temporary that is gone after its statement, so the waiting
    // bytes cannot depend on it.
    for (uint32_t i = 0; i < 40; ++i) ops.push_back(Out(engine, Bulk(i, 0x02, 2), Pattern(16384, i)));
    // A reader that takes a little now and then.
    s.peer.SetReading(true);
    for (uint32_t i = 0; i < 40; ++i) {
      ur::Msg m;
      ASSERT_TRUE(s.peer.WaitMessage(m));
      // The index serves as request id and pattern seed, so a lost, reordered or mixed-up message
      // shows in the id, the request or the data.
      EXPECT_EQ(i + 1, m.messageId);
      ur::Transfer t = ur::ParseTransfer(m.body);
      ASSERT_TRUE(t.valid) << "message " << m.messageId;
      EXPECT_EQ(i, t.requestId);
      EXPECT_TRUE(Pattern(16384, i) == t.data) << "message " << m.messageId;
      kit::Settle(1);
    }
    // Nothing may be left over once the 40 messages have been taken out.
    EXPECT_TRUE(s.peer.Received().empty());
  });
}

}  // namespace
