/*
 * Runs the bus side of the connection: it sends the init request, waits for an acceptable response
 * and turns add-device events into devices. OnData and DestroyDevice both lead to ProcessReceived,
 * which takes messages from the link until a device exists. CreateDevice then gives up the bus's
 * reading in favour of the engine, and DestroyDevice resumes it once the engine's event fires.
 * m_stopped is final, since nothing here clears it.
 */
#include "usb/protocol/encode/usb.h"

#include <string>
#include <vector>

#include "framework/exception/exception.h"
#include "framework/logging/processlogfile.h"

namespace usb::protocol::encode {

namespace {
using logging::ProcessLogFile;

constexpr const char* ON_DATA = "usb.protocol.encode.OnData";
constexpr const char* ON_INIT = "usb.protocol.encode.OnInit";
// The bus starts with this much room for a read and only grows.
constexpr uint64_t READ_ROOM = 512;
}  // namespace

Bus::Bus(stream::WaitableIOStream& stream) : m_link(stream) {}

Bus::~Bus() { Stop(); }

void Bus::StartReading() {
  // The link keeps a single listener, so the bus sets itself again each time reading comes back to
  // it from an engine.
  m_link.SetOnEnded([this] { OnLinkEnded(); });
  m_read.Add(m_link.Input(), [this] { OnData(); });
}

// Leaves m_stopped alone: DestroyDevice also calls this and may start reading again afterwards.
void Bus::Stop() {
  m_read.Remove();
  m_deviceGone.Remove();
}

device::IBus::SubscriptionID Bus::Subscribe(INotify& notify, const std::list<Interest>& interests) {
  // Raised before the base class registers anything, so a refused subscriber leaves no
  // subscription behind.
  if (m_initialised) throw exception::MessageException("Protocol only supports single subscription interest");
  const SubscriptionID id = device::Bus::Subscribe(notify, interests);
  ProcessLogFile::DebugVerbose("usb.protocol.encode.Subscribe", "Initializing protocol on first subscription");
  std::vector<std::string> texts;
  for (const Interest& interest : interests) {
    // An interest without a filter is still subscribed but sends no text. Filters "abc" and ""
    // make one text and a request of 20 + 4 + 3 = 27 bytes.
    if (!interest.filter.empty()) texts.push_back(interest.filter);
  }
  const InitRequest request(InitStructure::PROTOCOL_VERSION, m_capabilities, texts);
  const uint64_t size = request.EncodedSize();
  m_link.Send(size, [&](uint8_t* p) {
    encoding::Writer w(p, size);
    request.Serialize(w);
  });
  return id;
}

void Bus::OnLinkEnded() {
  if (m_engine) return;  // the engine was told; DestroyDevice follows
  m_stopped = true;
  Stop();
}

void Bus::OnData() {
  uint64_t count = 0;
  switch (m_link.Read(READ_ROOM, count)) {
    case Link::ReadResult::NOTHING:
      return;
    case Link::ReadResult::END_OF_STREAM:
      ProcessLogFile::Warning(ON_DATA, "EOS");
      m_stopped = true;
      m_endOfStream = true;
      Stop();
      return;
    case Link::ReadResult::ENDED:
      return;  // OnLinkEnded has stopped the bus
    case Link::ReadResult::READ:
      break;
  }
  ProcessLogFile::DebugVerbose(ON_DATA, "Read length: %zu", size_t(count));
  ProcessReceived();
}

void Bus::ProcessReceived() {
  buffer::ByteQueue& received = m_link.Received();
  // Handling a message can change each of these conditions. Once a device exists the remaining
  // bytes belong to its engine, so the bus must not take another message.
  while (!m_stopped && !m_link.IsEnded() && !m_device) {
    uint64_t size = 0;
    // An incomplete message stays in the queue, and the next read appends to it.
    if (!m_link.Next(size)) return;
    if (!m_initialised) {
      OnInitResponse(received.Data());
      // Uses the size found before the response was handled: accepting it switches the link to
      // headers, which applies from the next message on.
      m_link.Consume(size);
      continue;
    }
    encoding::Reader reader(received.Data(), size);
    Header header;
    // The status needs no check, because Next returned true only with the whole header and body
    // present.
    header.ParseInPlace(reader);
    if (header.functionId != Header::ADD_DEVICE_EVENT) {
      ProcessLogFile::Error("usb.protocol.encode", "Bus unexpected function:%u", header.functionId);
      // Dropping the whole declared size keeps the queue at a message boundary, so an unexpected
      // message costs only itself.
      m_link.Consume(size);
      continue;
    }
    ProcessLogFile::DebugVerbose(ON_DATA, "Got ADD_DEVICE_EVENT");
    AddDeviceEvent event;
    const ParseStatus status = event.ParseInPlace(reader);
    if (!status.IsOk()) {
      m_link.EndMalformed(ON_DATA, "Malformed add-device event", status);
      return;
    }
    // Must come before CreateDevice, which lets the engine process the queue from its front;
    // otherwise the engine would meet the add event again.
    m_link.Consume(size);
    CreateDevice(event.descriptor);
  }
}

void Bus::OnInitResponse(const uint8_t* message) {
  ProcessLogFile::DebugVerbose(ON_INIT, "Init response was received");
  encoding::Reader reader(message, InitResponse::SIZE);
  InitResponse response;
  response.ParseInPlace(reader);
  // A response with another id changes nothing. Its 16 bytes are dropped by the caller and the bus
  // waits for the next one.
  if (response.id != InitResponse::ID) return;
  ProcessLogFile::DebugVerbose(ON_INIT, "Remote version: version %u.%u, caps %X!", response.version.major,
                               response.version.minor, response.capabilities);
  // Only the major version decides: 1.0 and 1.7 are both accepted, 2.0 is not. The minor version
  // and capabilities are just logged.
  m_initialised = response.version.major == 1;
  ProcessLogFile::DebugVerbose(ON_INIT, "The protocol was %s!", m_initialised ? "INITIALIZED" : "UNINITIALIZED");
  if (m_initialised) m_link.SetFramed();
}

void Bus::CreateDevice(const device::USBDescriptor& d) {
  // Removed before the engine exists, so that two readers are never registered on the same input.
  m_read.Remove();
  ProcessLogFile::DebugVerbose("usb.protocol.encode.CreateDevice",
                               "using local descriptor 0x%x:0x%x:0x%x;0x%x:0x%x:0x%x", d.deviceClass, d.deviceSubClass,
                               d.deviceProtocol, d.vendorId, d.productId, d.usbVersion);
  m_engine = std::make_unique<Interface>(m_link);
  // Registered before the device is announced and before the engine handles waiting bytes, as
  // either step may already make the device go.
  m_deviceGone.Add(*m_engine, [this] { DestroyDevice(); });
  m_device = std::make_unique<usb::Device>(d, *m_engine);
  NotifyAttached(DEVICE_ID, *m_device);
  // What arrived behind the add event is the engine's now.
  if (m_engine) m_engine->ProcessReceived();
}

void Bus::DropDevice() {
  // Makes a repeated call harmless, such as the destructor's after DestroyDevice has already
  // dropped the device.
  if (!m_device) return;
  ProcessLogFile::DebugVerbose("usb.protocol.encode.DestroyDevice", "%s", "");
  // Subscribers are told while the device still exists. The device then goes before the engine it
  // refers to.
  NotifyDetached(DEVICE_ID, *m_device);
  m_device.reset();
  m_engine.reset();
}

void Bus::DestroyDevice() {
  // Removes the registration on the engine's event before DropDevice destroys the engine that owns
  // the event.
  Stop();
  DropDevice();
  if (m_stopped) return;
  if (m_link.IsEnded()) {
    // While the engine was reading, OnLinkEnded did not mark the bus as stopped, so it is recorded
    // here.
    m_stopped = true;
    return;
  }
  // The bytes the engine left behind the retract event come back to the bus.
  StartReading();
  // Bytes already in the queue cause no new read event, so a following add event would wait for
  // more input without this call.
  ProcessReceived();
}

USB::USB(stream::WaitableIOStream& stream) : Bus(stream) { StartReading(); }

USB::~USB() {
  Stop();
  DropDevice();
}

}  // namespace usb::protocol::encode
