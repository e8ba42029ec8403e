/*
 * Ties the life of each announced device to a port of the kernel's virtual host controller.
 * OnDeviceAttached makes a record and CreateUSBIPStream fills it in order: socket pair, stream,
 * port, endpoint. A port other than -1 means the kernel holds the device, and DetachDevice relies
 * on that to write the detach line once. Detaching can start from the device bus, from the
 * endpoint's ended event or from the destructor, and each path goes through DetachDevice.
 */
#include "usb/usbip/server/bus.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "framework/exception/exception.h"
#include "framework/logging/processlogfile.h"
#include "runtime/qel.h"

namespace usb::usbip::server {

using logging::ProcessLogFile;

namespace {

const char* const ON_ATTACHED = "usb.usbip.server.Bus.OnDeviceAttached";
const char* const ON_DETACHED = "usb.usbip.server.Bus.OnDeviceDetached";
const char* const TERMINATE = "usb.usbip.server.Bus.Terminate";
const char* const CREATE_STREAM = "CreateUSBIPStream";
const char* const DEVICE_CREATE = "usb.usbip.server.Device.CreateUSBIPStream";
const char* const DEVICE_DETACH = "usb.usbip.server.Device.DetachDevice";

// USB/IP device ids: bus 1, the attach id as the device number.
constexpr uint32_t BUS_NUMBER = 1;

// The kernel's USB speed numbers.
enum : uint32_t { SPEED_FULL = 2, SPEED_HIGH = 3, SPEED_SUPER = 5, SPEED_SUPER_PLUS = 6 };

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  // Marking the descriptor closed makes a repeated call harmless and keeps a reused number from
  // being closed by mistake.
  fd = -1;
}

}  // namespace

// Goes from user to used: the registration waits on the endpoint's event, the endpoint works on
// the stream, and the stream on the descriptor.
void Device::Close() {
  ended.Remove();
  endpoint.reset();
  stream.reset();
  CloseFd(fd);
}

Bus::Bus(device::IBus& bus, ISysfs& sysfs) : m_bus(bus), m_sysfs(sysfs) {}

Bus::~Bus() {
  ProcessLogFile::DebugVerbose(TERMINATE, "removing any bus subscription");
  // Unsubscribing comes first, so that no announcement changes the map while it is walked.
  m_bus.Unsubscribe(static_cast<const device::IBus::INotify&>(*this));
  for (auto& [id, record] : m_devices) DetachDevice(*record);
  m_devices.clear();
}

// Matches whole BCD values, so 0x0200, 0x0210 and an unlisted one such as 0x0301 all give
// SPEED_HIGH.
uint32_t Bus::SpeedOf(uint16_t bcdUSB) {
  switch (bcdUSB) {
    case 0x0100:
    case 0x0110:
      return SPEED_FULL;
    case 0x0300:
      return SPEED_SUPER;
    case 0x0310:
    case 0x0320:
      return SPEED_SUPER_PLUS;
    default:
      return SPEED_HIGH;
  }
}

const Device* Bus::Find(device::IBus::AttachID id) const {
  auto it = m_devices.find(id);
  return it == m_devices.end() ? nullptr : it->second.get();
}

void Bus::OnDeviceAttached(device::IBus::AttachID id, device::IDevice& device) {
  ProcessLogFile::DebugVerbose(ON_ATTACHED, "attaching id %zu, &device=%p", size_t(id), static_cast<void*>(&device));
  // The record keeps the id in 8 bits, where 256 would turn into 0.
  QEL_ASSERT_MSG(id <= 0xFF, "id <= 0xFF");
  // One record per id: a second announcement replaces the device it held.
  auto it = m_devices.find(id);
  if (it != m_devices.end()) {
    DetachDevice(*it->second);
    m_devices.erase(it);
  }
  auto record = std::make_unique<Device>(id, static_cast<usb::Device&>(device));
  // The record is on the heap, so the reference captured by the ended callback stays good when the
  // pointer moves into the map.
  CreateUSBIPStream(*record);
  m_devices.emplace(id, std::move(record));
}

void Bus::CreateUSBIPStream(Device& record) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    ProcessLogFile::Error(CREATE_STREAM, "Failed to create a socket pair, errno %d", errno);
    return;
  }
  record.fd = fds[0];
  int kernelFd = fds[1];
  // Only the program's end becomes non-blocking; its other flags are kept.
  fcntl(record.fd, F_SETFL, fcntl(record.fd, F_GETFL) | O_NONBLOCK);
  record.stream = std::make_unique<stream::posix::fd::Stream>(record.fd);
  const uint32_t speed = SpeedOf(record.device.GetDescriptor().usbVersion);
  // Id 5 gives 0x10005, which is 65541 in the attach line.
  const uint32_t devid = (BUS_NUMBER << 16) | record.id;

  int error = 0;
  int attach = m_sysfs.Open(VHCI_ATTACH_PATH, error);
  if (attach < 0) {
    ProcessLogFile::Error(CREATE_STREAM, "Failed to open attach file %s, errno %d", VHCI_ATTACH_PATH, error);
    record.Close();
    CloseFd(kernelFd);
    return;
  }
  // EBUSY means the port is taken and the next is tried; success or any other error ends the
  // search. A high-speed device with id 5 and descriptor 9 writes "0 9 65541 3" for port 0.
  // kernelFd must still be open here, since the driver looks the socket up by that number.
  for (int32_t port = 0; port < VHCI_PORTS; ++port) {
    char line[100];
    snprintf(line, sizeof line, "%u %d %u %u", unsigned(port), kernelFd, devid, speed);
    error = m_sysfs.Write(attach, line);
    if (error == 0) record.port = port;
    if (error != EBUSY) break;
  }
  m_sysfs.Close(attach);

  // Reached when all 16 ports are busy as well as after another write error.
  if (record.port < 0) {
    ProcessLogFile::Debug(DEVICE_CREATE, "Failed to attach virtual USB device");
    record.Close();
    CloseFd(kernelFd);
    return;
  }
  ProcessLogFile::Debug(DEVICE_CREATE, "Created virtual USB device for device ID %d at port %d", int(record.id),
                        int(record.port));
  // The driver holds its own reference to the socket from the attach on.
  CloseFd(kernelFd);
  try {
    record.endpoint = std::make_unique<Interface>(record.device.GetInterface(), *record.stream);
    record.ended.AddOnce(record.endpoint->Ended(), [this, &record] { OnEndpointEnded(record); });
  } catch (const exception::Exception&) {
    // The loop cannot watch the descriptor: the kernel's side is given back.
    ProcessLogFile::Error(CREATE_STREAM, "Cannot watch the USB/IP socket of device ID %d", int(record.id));
    DetachDevice(record);
  }
}

void Bus::DetachDevice(Device& record) {
  if (record.port != -1) {
    ProcessLogFile::Debug(DEVICE_DETACH, "port:%d", int(record.port));
    int error = 0;
    int detach = m_sysfs.Open(VHCI_DETACH_PATH, error);
    if (detach < 0) {
      ProcessLogFile::Debug(DEVICE_DETACH, "Failed to open detach file:%s errno:%d", VHCI_DETACH_PATH, error);
    } else {
      error = m_sysfs.Write(detach, std::to_string(record.port));
      if (error != 0)
        ProcessLogFile::Debug(DEVICE_DETACH, "Failed to write detach file:%s errno:%d", VHCI_DETACH_PATH, error);
      m_sysfs.Close(detach);
    }
    // Cleared even when the detach file could not be opened or written, so a later detach does not
    // try again.
    record.port = -1;
  }
  record.Close();
}

void Bus::OnEndpointEnded(Device& record) {
  ProcessLogFile::Debug(DEVICE_DETACH, "USB/IP endpoint of device ID %d ended", int(record.id));
  // Only the resources go; the record stays in the map until the device bus reports the detach.
  DetachDevice(record);
}

void Bus::OnDeviceDetached(device::IBus::AttachID id, device::IDevice& device) {
  auto it = m_devices.find(id);
  if (it == m_devices.end()) {
    ProcessLogFile::Warning(ON_DETACHED, "failed to detach id %zu, &device=%p", size_t(id),
                            static_cast<void*>(&device));
    return;
  }
  ProcessLogFile::DebugVerbose(ON_DETACHED, "detached id %zu, &device=%p", size_t(id), static_cast<void*>(&device));
  // Needed before the erase, because the record's destructor closes its resources but writes no
  // detach line.
  DetachDevice(*it->second);
  m_devices.erase(it);
}

}  // namespace usb::usbip::server
