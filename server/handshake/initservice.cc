#include "server/handshake/initservice.h"

#include "framework/exception/exception.h"
#include "framework/logging/processlogfile.h"

namespace zelutils {
namespace server {
namespace xdamage {

namespace vp = vantlemux::protocol;
using logging::ProcessLogFile;

namespace {

vp::PipelineRevision EmptyRevision() { return vp::PipelineRevision(); }

uint32_t Capability(const vp::PipelineRevision& r) {
  return uint32_t(r.data[0]) | uint32_t(r.data[1]) << 8 | uint32_t(r.data[2]) << 16 | uint32_t(r.data[3]) << 24;
}

}  // namespace

InitService::InitService(stream::WaitableIOStream& stream, common::x11::XDisplay& display, Config config)
    : InitService(stream, std::move(config)) {
  m_pDisplay = &display;
}

InitService::InitService(stream::WaitableIOStream& stream, Config config)
    : m_stream(stream), m_config(std::move(config)), m_storage(vp::REQUEST_HEADER_SIZE) {
  m_input = buffer::VarBuffer(m_storage.data(), 0, vp::REQUEST_HEADER_SIZE);
  m_services[vp::SVC_ZEL] = true;
  m_services[vp::SVC_KEYBOARD] = m_config.keyboard != 0;
  m_services[vp::SVC_POINTER] = m_config.pointer != 0;
  m_services[vp::SVC_CLIPBOARD] = m_config.clipboard != 0;
  m_services[vp::SVC_AUDIO] = m_config.audio != 0;
  m_services[vp::SVC_MULTIMONITOR] = false;
  m_services[vp::SVC_USB] = m_config.usb != 0;
  Register(
      m_pReadEntry, m_stream.WaitableInput(), [this] { OnHeader(); }, false);
}

InitService::~InitService() { DropRegistrations(); }

bool InitService::IsServiceRequired(unsigned short id) const {
  auto it = m_services.find(id);
  return it != m_services.end() && it->second;
}

bool InitService::Register(dispatch::DispatcherBase::EntryPtr& entry, waitable::IWaitable& w,
                           std::function<void()> action, bool once) {
  try {
    entry = dispatch::Dispatch(w, action, once);
    return true;
  } catch (const exception::RCException&) {
    // The loop cannot wait for this stream: the session cannot go on.
    entry = nullptr;
    Complete(RESULT_CONNECTION_FAILED);
    return false;
  }
}

void InitService::DropRegistrations() {
  if (m_pReadEntry) dispatch::Undispatch(m_pReadEntry);
  m_pReadEntry = nullptr;
  if (m_pWriteEntry) dispatch::Undispatch(m_pWriteEntry);
  m_pWriteEntry = nullptr;
}

void InitService::Complete(int result) {
  DropRegistrations();
  m_pResponse.reset();
  m_result = result;
  m_complete.Set();
}

void InitService::Grow(uint64_t capacity) {
  if (capacity <= m_storage.size()) return;
  m_storage.resize(size_t(capacity));
  m_input = buffer::VarBuffer(m_storage.data(), m_input.Filled(), capacity);
}

bool InitService::ReadSome(const char* category, const char* what) {
  for (;;) {
    try {
      m_stream.Read(m_input);
      ProcessLogFile::DebugVerbose(category, what, size_t(m_input.Filled()));
      return true;
    } catch (const stream::WouldBlockException&) {
      return false;
    } catch (const stream::PacketizedReadException& e) {
      // A message-preserving stream hands the whole request at once.
      uint64_t needed = m_input.Filled() + e.GetSize();
      if (e.GetSize() <= m_input.Room() ||
          needed > uint64_t(vp::REQUEST_HEADER_SIZE) + vp::MAX_BODY_LENGTH + m_input.Filled()) {
        ProcessLogFile::Error("", "Protocol error: init service header length %d",
                              int(e.GetSize() > vp::REQUEST_HEADER_SIZE ? e.GetSize() - vp::REQUEST_HEADER_SIZE : 0));
        Complete(RESULT_PROTOCOL_ERROR);
        return false;
      }
      Grow(needed);
    } catch (const stream::EOSException&) {
      Complete(RESULT_CONNECTION_FAILED);
      return false;
    } catch (const exception::RCException&) {
      Complete(RESULT_CONNECTION_FAILED);
      return false;
    }
  }
}

void InitService::OnHeader() {
  if (m_input.Filled() < vp::REQUEST_HEADER_SIZE &&
      !ReadSome("zelutils.server.xdamage.InitService.OnHeader", "read header len %zu"))
    return;
  if (m_input.Filled() < vp::REQUEST_HEADER_SIZE) return;
  if (m_pReadEntry) dispatch::Undispatch(m_pReadEntry);
  m_pReadEntry = nullptr;
  m_header = vp::DecodeRequestHeader(m_storage.data());
  if (m_header.protocolId != vp::PROTOCOL_ID) {
    ProcessLogFile::Error("zelutils.server.xdamage", "Unrecognised protocol - received protocol ID: %u",
                          m_header.protocolId);
    Complete(RESULT_UNRECOGNISED_PROTOCOL);
    return;
  }
  if (m_header.version != vp::PROTOCOL_VERSION) {
    ProcessLogFile::Error("zelutils.server.xdamage",
                          "Request protocol version mismatch - received: %hu, we are version: %hu", m_header.version,
                          vp::PROTOCOL_VERSION);
    Complete(RESULT_VERSION_MISMATCH);
    return;
  }
  ProcessLogFile::DebugVerbose("zelutils.server.xdamage.InitService.OnHeader", "header.length %u", m_header.length);
  if (m_header.length > vp::MAX_BODY_LENGTH) {
    ProcessLogFile::Error("", "Protocol error: init service header length %d", int(m_header.length));
    ProcessLogFile::DebugVerbose("zelutils.server.xdamage.InitService.OnHeader",
                                 "header_length >= Max: header.length %d Max %d", int(m_header.length),
                                 int(vp::MAX_BODY_LENGTH));
    Complete(RESULT_PROTOCOL_ERROR);
    return;
  }
  // The body may be here already (empty, or read with the header): go on
  // without waiting for the stream to become readable again.
  Grow(uint64_t(vp::REQUEST_HEADER_SIZE) + m_header.length);
  TryBody();
}

void InitService::TryBody() {
  const uint64_t total = uint64_t(vp::REQUEST_HEADER_SIZE) + m_header.length;
  if (m_input.Filled() < total) {
    if (!ReadSome("zelutils.server.xdamage.InitService.OnBody", "read body len %zu")) {
      if (!IsComplete() && !m_pReadEntry)
        Register(
            m_pReadEntry, m_stream.WaitableInput(), [this] { OnBody(); }, false);
      return;
    }
    if (m_input.Filled() < total) {
      if (!m_pReadEntry)
        Register(
            m_pReadEntry, m_stream.WaitableInput(), [this] { OnBody(); }, false);
      return;
    }
  }
  if (m_pReadEntry) dispatch::Undispatch(m_pReadEntry);
  m_pReadEntry = nullptr;
  std::vector<vp::ServiceRequest> requests;
  if (!vp::DecodeRequestBody(buffer::Buffer(m_storage.data() + vp::REQUEST_HEADER_SIZE, m_header.length),
                             m_header.count, requests)) {
    ProcessLogFile::Error("zelutils.server.xdamage.InitService.OnBody",
                          "Protocol error: init service body of %u bytes shorter than its %u requests", m_header.length,
                          m_header.count);
    Complete(RESULT_PROTOCOL_ERROR);
    return;
  }
  // The input is done with.
  std::vector<uint8_t>().swap(m_storage);
  m_input = buffer::VarBuffer();
  m_requests = requests;
  OnRequest(std::move(requests));
}

void InitService::OnBody() { TryBody(); }

void InitService::OnRequest(std::vector<vp::ServiceRequest> requests) {
  m_responses.clear();
  for (vp::ServiceRequest& req : requests) {
    switch (req.id) {
      case vp::SVC_ZEL:
        for (vp::PipelineRevision& rev : req.revisions) {
          if (rev.revision == 1 && rev.data.size() == 4) {
            if (!(Capability(rev) & vp::ZEL_CAPABILITY_VPX)) {
              m_config.server.pipelineFlags &= ~uint32_t(PIPELINE_VPX);
              ProcessLogFile::Info("zelutils.server", "VPX service disabled");
            }
            m_config.server.pipelineFlags = ApplyPipelineImplications(m_config.server.pipelineFlags);
            m_services[vp::SVC_ZEL] = true;
            m_responses.push_back({vp::SVC_ZEL, vp::STATUS_ACCEPTED, rev});
          } else {
            m_services[vp::SVC_ZEL] = false;
            m_responses.push_back({vp::SVC_ZEL, vp::STATUS_REVISION_NOT_SUPPORTED, EmptyRevision()});
          }
        }
        break;
      case vp::SVC_KEYBOARD:
      case vp::SVC_POINTER:
      case vp::SVC_CLIPBOARD:
      case vp::SVC_AUDIO:
      case vp::SVC_USB: {
        int on = req.id == vp::SVC_KEYBOARD    ? m_config.keyboard
                 : req.id == vp::SVC_POINTER   ? m_config.pointer
                 : req.id == vp::SVC_CLIPBOARD ? m_config.clipboard
                 : req.id == vp::SVC_AUDIO     ? m_config.audio
                                               : m_config.usb;
        if (!on) {
          m_services[req.id] = false;
          m_responses.push_back({req.id, vp::STATUS_NOT_AVAILABLE, EmptyRevision()});
        } else {
          m_services[req.id] = true;
          m_responses.push_back(
              {req.id, vp::STATUS_ACCEPTED, req.revisions.empty() ? EmptyRevision() : req.revisions.front()});
        }
        break;
      }
      case vp::SVC_MULTIMONITOR: {
        m_services[vp::SVC_MULTIMONITOR] = true;
        vp::PipelineRevision chosen = req.revisions.empty() ? EmptyRevision() : req.revisions.front();
        for (const vp::PipelineRevision& rev : req.revisions) {
          if (rev.revision == 1) {
            chosen = rev;
            break;
          }
        }
        m_responses.push_back({vp::SVC_MULTIMONITOR, vp::STATUS_ACCEPTED, chosen});
        break;
      }
      default:
        ProcessLogFile::Info("zelutils.server.xdamage.VantleClientServices", "Unknown service requested, ID: %hu",
                             req.id);
        m_responses.push_back({req.id, vp::STATUS_NOT_AVAILABLE, EmptyRevision()});
        break;
    }
  }
  try {
    m_pResponse.reset(new buffer::HeapBuffer(vp::EncodeResponse(m_responses)));
  } catch (const exception::Exception&) {
    Complete(RESULT_PROTOCOL_ERROR);
    return;
  }
  buffer::Buffer all = m_pResponse->AsBuffer();
  Register(
      m_pWriteEntry, m_stream.WaitableOutput(), [this, all] { WriteResponse(all); }, true);
}

void InitService::WriteResponse(buffer::Buffer rest) {
  // This once registration is spent.
  m_pWriteEntry = nullptr;
  uint64_t n = 0;
  try {
    n = m_stream.Write(rest);
  } catch (const stream::WouldBlockException&) {
    n = 0;
  } catch (const stream::EOSException&) {
    Complete(RESULT_CONNECTION_FAILED);
    return;
  } catch (const exception::RCException&) {
    Complete(RESULT_CONNECTION_FAILED);
    return;
  }
  if (n < rest.Size()) {
    buffer::Buffer remainder(rest.Data() + n, rest.Size() - n);
    Register(
        m_pWriteEntry, m_stream.WaitableOutput(), [this, remainder] { WriteResponse(remainder); }, true);
    return;
  }
  Complete(RESULT_OK);
}

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
