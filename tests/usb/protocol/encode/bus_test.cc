// The USB-redirection bus: the init request it sends for its subscription,
// the init responses it waits through, device events (in one read or split
// anywhere), the one-subscription rule, unexpected messages, and the end of
// the stream. The peer's bytes come from the protocol tables (test kit).
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/exception/exception.h"
#include "tests/kit/scripted.h"
#include "tests/usb/protocol/encode/fixture.h"

namespace {

using namespace usbtest;
using device::IBus;
using usb::protocol::encode::USB;

// Puts a bus on the near end of a stream while the test plays the peer, then checks the bytes
// sent, the events a Recorder gets and the log lines. Want builds the filter that a subscription
// is made with, and subscribing is what makes the bus send its init request. Device events count
// only after an init response with major version 1, so tests that need a device send that response
// first. The work runs inside RunInLoop, where RunUntil waits for a condition and Settle lets
// pending work finish.
IBus::Interest Want(const std::string& filter) { return IBus::Interest{device::USBDescriptor::TYPE, filter}; }

TEST(UsbBus, FirstSubscriptionSendsTheInitRequestWithItsFilters) {
  struct Row {
    const char* name;
    std::list<IBus::Interest> interests;
    // The whole expected message: four fixed 32-bit fields, the number of filters, then each
    // filter as a 32-bit length and its characters. For "vendor=1" and "product=2" that makes 20 +
    // 4 + 8 + 4 + 9 = 45 bytes; the two empty filters are neither counted nor written.
    std::string bytes;
  } rows[] = {
      {"no filter", {Want("")}, ur::Le32(0xE000) + ur::Le32(1) + ur::Le32(0) + ur::Le32(0) + ur::Le32(0)},
      {"one filter",
       {Want("class=0x08")},
       ur::Le32(0xE000) + ur::Le32(1) + ur::Le32(0) + ur::Le32(0) + ur::Le32(1) + ur::Le32(10) + "class=0x08"},
      {"empty filters left out",
       {Want(""), Want("vendor=1"), Want(""), Want("product=2")},
       ur::Le32(0xE000) + ur::Le32(1) + ur::Le32(0) + ur::Le32(0) + ur::Le32(2) + ur::Le32(8) + "vendor=1" +
           ur::Le32(9) + "product=2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kit::RunInLoop([&] {
      kit::SocketStreamPair pair(true);
      ur::Peer peer(pair.FarFd());
      Recorder recorder;
      USB usb(pair.Near());
      EXPECT_EQ(0u, usb.Subscribe(recorder, row.interests));
      // This wait ends once the expected size is reached and so cannot notice a surplus. The
      // Settle and second Pump after it give extra bytes time to arrive, and the equality then
      // fails on them.
      EXPECT_TRUE(kit::RunUntil([&] {
        peer.Pump();
        return peer.Received().size() >= row.bytes.size();
      }));
      kit::Settle(3);
      peer.Pump();
      EXPECT_EQ(row.bytes, peer.Received());
      usb.Unsubscribe(static_cast<const IBus::INotify&>(recorder));
    });
  }
}

TEST(UsbBus, WaitsThroughOtherInitResponsesUntilMajorVersionOne) {
  kit::LogCapture log;
  kit::RunInLoop([&] {
    Session s;
    // Discards what setting up the session logged, because the list below is compared line for
    // line.
    log.Take();
    s.peer.Send(ur::InitResponse(1, 0, 0, 0x1E001));  // not an init response: dropped quietly
    s.peer.Send(ur::InitResponse(2, 3, 4));
    kit::Settle(5);
    EXPECT_FALSE(s.usb->IsInitialised());
    const std::vector<std::string> waiting = Lines(log.Take(), "Read length");
    // The message with the other function accounts for the first "received" line and nothing more.
    // The second message adds its version, and major version 2 leaves the bus uninitialised.
    EXPECT_EQ((std::vector<std::string>{
                  "V usb.protocol.encode.OnInit\tInit response was received",
                  "V usb.protocol.encode.OnInit\tInit response was received",
                  "V usb.protocol.encode.OnInit\tRemote version: version 2.3, caps 4!",
                  "V usb.protocol.encode.OnInit\tThe protocol was UNINITIALIZED!",
              }),
              waiting);
    // Minor version 7 and caps 0xAB do not stand in the way: the major version decides here.
    s.peer.Send(ur::InitResponse(1, 7, 0xAB));
    ASSERT_TRUE(kit::RunUntil([&] { return s.usb->IsInitialised(); }));
    EXPECT_TRUE(Contains(Lines(log.Take()), "The protocol was INITIALIZED!"));
    // Only now does a 12-byte header frame what follows.
    s.peer.Send(ur::AddDevice(Mouse()));
    EXPECT_TRUE(kit::RunUntil([&] { return s.recorder.device != nullptr; }));
  });
}

// The bus over scripted streams: each chunk is what one read yields.
std::vector<std::string> RunChunks(const std::vector<std::string>& chunks, Recorder& recorder) {
  kit::LogCapture log;
  std::vector<std::string> lines;
  kit::RunInLoop([&] {
    kit::ScriptInput in;
    kit::ScriptOutput out;
    stream::WaitableIOStream stream(in, out);
    USB usb(stream);
    usb.Subscribe(recorder, {Want("class=3")});
    // Drops the lines logged by subscribing, so that the returned list starts with the first
    // chunk.
    log.Take();
    for (const std::string& chunk : chunks) {
      in.Push(chunk);
      // Gives the bus time to read this chunk before the next one is pushed.
      kit::Settle(2);
    }
    kit::Settle(3);
    EXPECT_TRUE(in.Drained());
    EXPECT_TRUE(usb.IsInitialised());
    EXPECT_NE(nullptr, usb.GetDevice());
    // Taken before Unsubscribe, so that the list holds what the chunks caused and nothing from the
    // teardown.
    lines = Lines(log.Take(), "Read length");
    usb.Unsubscribe(static_cast<const IBus::INotify&>(recorder));
  });
  return lines;
}

TEST(UsbBus, InitResponseAndAddEventInOneReadOrSplitAnywhereGiveTheSameResult) {
  const std::string bytes = ur::InitResponse(1, 0, 0) + ur::AddDevice(Mouse(), 9);
  Recorder whole;
  const std::vector<std::string> reference = RunChunks({bytes}, whole);
  EXPECT_EQ((std::vector<std::string>{
                "V usb.protocol.encode.OnInit\tInit response was received",
                "V usb.protocol.encode.OnInit\tRemote version: version 1.0, caps 0!",
                "V usb.protocol.encode.OnInit\tThe protocol was INITIALIZED!",
                "V usb.protocol.encode.OnData\tGot ADD_DEVICE_EVENT",
                "V usb.protocol.encode.CreateDevice\tusing local descriptor 0x3:0x1:0x2;0x46d:0xc52:0x110",
            }),
            reference);
  EXPECT_EQ((std::vector<std::string>{"attach 1 1133"}), whole.events);
  // Runs from 1 to size - 1, so neither part is empty; one of the cuts falls exactly between the
  // two messages. Because the lines must equal the reference at each cut, they may not contain
  // anything that depends on read sizes.
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Recorder split;
    EXPECT_EQ(reference, RunChunks({bytes.substr(0, cut), bytes.substr(cut)}, split));
    EXPECT_EQ(whole.events, split.events);
  }
}

TEST(UsbBus, ASecondSubscriptionIsRefusedOnceInitialised) {
  kit::RunInLoop([] {
    Session s;
    s.peer.Send(ur::InitResponse(1, 0, 0));
    ASSERT_TRUE(kit::RunUntil([&] { return s.usb->IsInitialised(); }));
    Recorder other;
    // The refusal is an exception, so a Subscribe that returns normally runs into ADD_FAILURE.
    try {
      s.usb->Subscribe(other, {Want("")});
      ADD_FAILURE() << "accepted";
    } catch (const exception::MessageException& e) {
      EXPECT_EQ("Protocol only supports single subscription interest", e.GetMessage());
    }
    // The one left is the session's own subscription, which the refused call must not disturb.
    EXPECT_EQ(1u, s.usb->CountSubscriptions());
  });
}

TEST(UsbBus, UnexpectedMessagesAreSkippedAndUnmatchedDevicesStillCreated) {
  kit::LogCapture log;
  kit::RunInLoop([&] {
    Session s("vendor=0x1234");
    s.peer.Send(ur::InitResponse(1, 0, 0) + ur::RetractDevice(Mouse()) + ur::Message(5, 0x10004, std::string(40, 'x')) +
                ur::AddDevice(Mouse()));
    // Polls the bus and not the recorder, which gets no event here: the device's vendor is 0x46d
    // and the filter asks for 0x1234.
    ASSERT_TRUE(kit::RunUntil([&] { return s.usb->GetDevice() != nullptr; }));
    const std::vector<std::string> lines = Lines(log.Take());
    // 131073 is 0x20001, the retract event, sent while there is no device. 65540 is 0x10004, a
    // transfer response with no engine to take it; its 40-byte body must be skipped in full, or
    // the add event behind it would be framed from the wrong place.
    EXPECT_TRUE(Contains(lines, "E usb.protocol.encode\tBus unexpected function:131073"));
    EXPECT_TRUE(Contains(lines, "E usb.protocol.encode\tBus unexpected function:65540"));
    // Its filter matches no subscriber: created, read by its engine, told to nobody.
    EXPECT_TRUE(s.recorder.events.empty());
    EXPECT_NE(nullptr, s.usb->GetEngine());
  });
}

TEST(UsbBus, EndOfStreamWithoutADeviceStopsTheBusAndTheLoopCanEnd) {
  kit::LogCapture log;
  // A failed ASSERT_TRUE returns from the lambda alone, so this flag tells the outer test whether
  // the stop was reached.
  bool stopped = false;
  kit::RunInLoop([&] {
    auto s = std::make_unique<Session>();
    s->peer.Send(ur::InitResponse(1, 0, 0));
    ASSERT_TRUE(kit::RunUntil([&] { return s->usb->IsInitialised(); }));
    s->pair.CloseFar();
    ASSERT_TRUE(kit::RunUntil([&] { return s->usb->IsStopped(); }));
    stopped = true;
    EXPECT_TRUE(s->usb->SawEndOfStream());
    EXPECT_TRUE(Contains(Lines(log.Take()), "W usb.protocol.encode.OnData\tEOS"));
    // Nothing of the bus stays registered: the loop would end by itself.
    EXPECT_EQ(0u, dispatch::DispatcherBase::Get()->GetRegistrationCount());
    s.reset();
  });
  EXPECT_TRUE(stopped);
}

}  // namespace
