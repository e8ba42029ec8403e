/*
 * Runs the server side of a session's opening handshake on the event loop, without blocking.
 * Control goes from OnHeader to TryBody, which OnBody repeats while bytes are lacking, then to
 * OnRequest, which settles each service and encodes the answer, and to WriteResponse until the
 * last byte is out. One deadline covers all of it. Each way out, good or bad, passes through
 * Complete, which stores the result and sets the completion event; the failures found while
 * reading send the client no answer.
 */
#include "server/handshake/initservice.h"

#include "framework/exception/exception.h"
#include "framework/logging/processlogfile.h"

namespace zelutils {
namespace server {
namespace xdamage {

namespace vp = vantlemux::protocol;
using logging::ProcessLogFile;

namespace {

const char kCategory[] = "zelutils.server.xdamage";
const char kHeaderCategory[] = "zelutils.server.xdamage.InitService.OnHeader";
const char kBodyCategory[] = "zelutils.server.xdamage.InitService.OnBody";

// Stands for "no revision" in refusals, and in acceptances of a service requested without one.
vp::PipelineRevision EmptyRevision() { return vp::PipelineRevision(); }

}  // namespace

InitService::InitService(stream::WaitableIOStream& stream, common::x11::XDisplay& display, Config config)
    : InitService(stream, std::move(config)) {
  // Set only after the delegated constructor has run; nothing in there reads the display.
  m_pDisplay = &display;
}

InitService::InitService(stream::WaitableIOStream& stream, Config config)
    : m_stream(stream),
      m_config(std::move(config)),
      m_input(vp::REQUEST_HEADER_SIZE, uint64_t(vp::REQUEST_HEADER_SIZE) + vp::MAX_BODY_LENGTH) {
  // Starting values from the configuration. A service the client does not mention keeps its value;
  // one it asks for is settled again in OnRequest. Multi-monitor stays off until asked for.
  m_services[vp::SVC_ZEL] = true;
  m_services[vp::SVC_KEYBOARD] = m_config.keyboard;
  m_services[vp::SVC_POINTER] = m_config.pointer;
  m_services[vp::SVC_CLIPBOARD] = m_config.clipboard;
  m_services[vp::SVC_AUDIO] = m_config.audio;
  m_services[vp::SVC_MULTIMONITOR] = false;
  m_services[vp::SVC_USB] = m_config.usb;
  m_deadline.SetDelay(TIMEOUT_NS);
  Register(
      m_timeout, m_deadline, [this] { OnTimeout(); }, true);
  // If the loop refused the deadline, Register has already completed the handshake, and a read
  // registration must not follow.
  if (!IsComplete())
    Register(
        m_read, m_stream.WaitableInput(), [this] { OnHeader(); }, false);
}

InitService::~InitService() = default;

// An id that was never entered counts as not required; unknown ids from a request are not entered
// either.
bool InitService::IsServiceRequired(unsigned short id) const {
  auto it = m_services.find(id);
  return it != m_services.end() && it->second;
}

// Callers must expect the handshake to be complete when this returns, because a refused
// registration ends it here instead of throwing.
void InitService::Register(dispatch::Registration& registration, waitable::IWaitable& w,
                           const std::function<void()>& action, bool once) {
  try {
    if (once)
      registration.AddOnce(w, action);
    else
      registration.Add(w, action);
  } catch (const exception::RCException&) {
    // The loop cannot wait for this stream: the session cannot go on.
    Complete(RESULT_CONNECTION_FAILED);
  }
}

// The pending write callback holds a view of the response, so m_write is removed before
// m_pResponse goes. The result is stored before the event is set, so whoever the event wakes finds
// it in place.
void InitService::Complete(int result) {
  m_read.Remove();
  m_write.Remove();
  m_timeout.Remove();
  m_pResponse.reset();
  m_input.Release();
  m_result = result;
  m_complete.Set();
}

void InitService::OnTimeout() {
  ProcessLogFile::Warning(kCategory, "Session handshake not complete after %u seconds: session closed",
                          unsigned(TIMEOUT_NS / 1000000000ull));
  Complete(RESULT_TIMED_OUT);
}

void InitService::TooLarge(uint64_t size) {
  // Reports the size without the header, 0 if it is no larger than that, and capped at INT32_MAX
  // to fit the %d.
  const uint64_t body = size > vp::REQUEST_HEADER_SIZE ? size - vp::REQUEST_HEADER_SIZE : 0;
  ProcessLogFile::Error("", "Protocol error: init service header length %d", int(body > INT32_MAX ? INT32_MAX : body));
  Complete(RESULT_PROTOCOL_ERROR);
}

// Brings m_input up to want bytes with at most one successful read. False means either that more
// bytes must be awaited or that the handshake has completed with an error, so a caller that wants
// to register again checks IsComplete first.
bool InitService::Fill(uint64_t want, const char* category, const char* what) {
  if (m_input.Size() >= want) return true;
  // Never more than this step needs: what follows the request belongs to
  // whoever reads the stream next.
  uint64_t room = want - m_input.Size();
  // With want at 100 and 40 bytes held, room is 60. The loop goes round again only after a
  // packetized read has asked for more room.
  for (;;) {
    if (!m_input.Reserve(room)) {
      TooLarge(room);
      return false;
    }
    // The view is limited to room, not to all the free space of the buffer, which keeps a byte
    // stream from being read too far.
    buffer::VarBuffer view(m_input.WritePtr(), 0, room);
    try {
      m_stream.Read(view);
    } catch (const stream::WouldBlockException&) {
      return false;
    } catch (const stream::PacketizedReadException& e) {
      // A message-preserving stream hands the whole request at once: make
      // room for it, within the largest request.
      if (e.GetSize() <= room) {
        // The read was refused although the message fits the room offered, so growing cannot help
        // and trying again would loop for ever.
        TooLarge(e.GetSize());
        return false;
      }
      room = e.GetSize();
      continue;
    } catch (const stream::EOSException&) {
      Complete(RESULT_CONNECTION_FAILED);
      return false;
    } catch (const exception::RCException&) {
      Complete(RESULT_CONNECTION_FAILED);
      return false;
    }
    m_input.Commit(view);
    ProcessLogFile::DebugVerbose(category, what, size_t(m_input.Size()));
    // A short read gives false and keeps its bytes; the next readiness asks only for the rest.
    // After a whole-message read there may be more than want, and the body step then finds its
    // bytes already here.
    return m_input.Size() >= want;
  }
}

void InitService::OnHeader() {
  // On a partial header the repeating registration is still in place and calls this again.
  if (!Fill(vp::REQUEST_HEADER_SIZE, kHeaderCategory, "read header len %zu")) return;
  // The header stage is over; the same registration serves the body if that has to be awaited.
  m_read.Remove();
  m_header = vp::DecodeRequestHeader(m_input.Data());
  if (m_header.protocolId != vp::PROTOCOL_ID) {
    ProcessLogFile::Error(kCategory, "Unrecognised protocol - received protocol ID: %u", m_header.protocolId);
    Complete(RESULT_UNRECOGNISED_PROTOCOL);
    return;
  }
  if (m_header.version != vp::PROTOCOL_VERSION) {
    ProcessLogFile::Error(kCategory, "Request protocol version mismatch - received: %hu, we are version: %hu",
                          m_header.version, vp::PROTOCOL_VERSION);
    Complete(RESULT_VERSION_MISMATCH);
    return;
  }
  ProcessLogFile::DebugVerbose(kHeaderCategory, "header.length %u", m_header.length);
  // Must come before TryBody, which adds this length to the header size and reads that much. The
  // limit is the one m_input was sized for.
  if (m_header.length > vp::MAX_BODY_LENGTH) {
    ProcessLogFile::Error("", "Protocol error: init service header length %d", int(m_header.length));
    ProcessLogFile::DebugVerbose(kHeaderCategory, "header_length >= Max: header.length %d Max %d", int(m_header.length),
                                 int(vp::MAX_BODY_LENGTH));
    Complete(RESULT_PROTOCOL_ERROR);
    return;
  }
  // The body may be here already (empty, or read with the header): go on
  // without waiting for the stream to become readable again.
  TryBody();
}

void InitService::TryBody() {
  // Counted from the start of the header, which is still in m_input. With a length of 0 the total
  // is already there and Fill returns without touching the stream.
  const uint64_t total = uint64_t(vp::REQUEST_HEADER_SIZE) + m_header.length;
  if (!Fill(total, kBodyCategory, "read body len %zu")) {
    if (!IsComplete())
      Register(
          m_read, m_stream.WaitableInput(), [this] { OnBody(); }, false);
    return;
  }
  m_read.Remove();
  std::vector<vp::ServiceRequest> requests;
  // The decoder is given exactly the announced length, so bytes beyond it cannot be taken for part
  // of a request.
  if (!vp::DecodeRequestBody(buffer::Buffer(m_input.Data() + vp::REQUEST_HEADER_SIZE, m_header.length), m_header.count,
                             requests)) {
    ProcessLogFile::Error(kBodyCategory, "Protocol error: init service body of %u bytes shorter than its %u requests",
                          m_header.length, m_header.count);
    Complete(RESULT_PROTOCOL_ERROR);
    return;
  }
  // The input is done with.
  m_input.Release();
  // Kept as a copy, because OnRequest takes over the vector itself.
  m_requests = requests;
  OnRequest(std::move(requests));
}

void InitService::OnBody() { TryBody(); }

void InitService::OnRequest(std::vector<vp::ServiceRequest> requests) {
  m_responses.clear();
  for (vp::ServiceRequest& req : requests) {
    switch (req.id) {
      case vp::SVC_ZEL:
        // Each offered revision gets its own answer, and the last one decides the entry in
        // m_services. With no revisions there is no answer and the entry stays as it was.
        for (vp::PipelineRevision& rev : req.revisions) {
          if (rev.revision == vp::ZEL_CAPABILITY_REVISION && rev.data.size() == vp::ZEL_CAPABILITY_SIZE) {
            // The client can only take VPX away: a missing bit clears the flag, while a present
            // one does not set it. This changes the handshake's own copy of the configuration, not
            // the caller's.
            if (!(vp::DecodeCapability(rev) & vp::ZEL_CAPABILITY_VPX)) {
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
        // The configuration alone decides. USB is the fall-through of this chain, so a new case
        // label above needs its own branch or it would follow the USB setting.
        const bool on = req.id == vp::SVC_KEYBOARD    ? m_config.keyboard
                        : req.id == vp::SVC_POINTER   ? m_config.pointer
                        : req.id == vp::SVC_CLIPBOARD ? m_config.clipboard
                        : req.id == vp::SVC_AUDIO     ? m_config.audio
                                                      : m_config.usb;
        m_services[req.id] = on;
        if (!on)
          m_responses.push_back({req.id, vp::STATUS_NOT_AVAILABLE, EmptyRevision()});
        else
          m_responses.push_back(
              {req.id, vp::STATUS_ACCEPTED, req.revisions.empty() ? EmptyRevision() : req.revisions.front()});
        break;
      }
      case vp::SVC_MULTIMONITOR: {
        m_services[vp::SVC_MULTIMONITOR] = true;
        // Accepted whatever was offered: the known revision if it is in the list, otherwise the
        // first one, otherwise an empty one.
        vp::PipelineRevision chosen = req.revisions.empty() ? EmptyRevision() : req.revisions.front();
        for (const vp::PipelineRevision& rev : req.revisions) {
          if (rev.revision == vp::MULTIMONITOR_REVISION) {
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
        // An unknown service is refused on its own and the handshake goes on, so a client may ask
        // for services this server does not have.
        m_responses.push_back({req.id, vp::STATUS_NOT_AVAILABLE, EmptyRevision()});
        break;
    }
  }
  try {
    // Held in a member because the write may take several rounds of the loop, each working on a
    // view of these bytes.
    m_pResponse.reset(new buffer::HeapBuffer(vp::EncodeResponse(m_responses)));
  } catch (const exception::Exception&) {
    Complete(RESULT_PROTOCOL_ERROR);
    return;
  }
  buffer::Buffer all = m_pResponse->AsBuffer();
  Register(
      m_write, m_stream.WaitableOutput(), [this, all] { WriteResponse(all); }, true);
}

void InitService::WriteResponse(buffer::Buffer rest) {
  uint64_t n = 0;
  try {
    n = m_stream.Write(rest);
  } catch (const stream::WouldBlockException&) {
    // Treated as a write of nothing, so the code below waits with the whole rest.
    n = 0;
  } catch (const stream::EOSException&) {
    Complete(RESULT_CONNECTION_FAILED);
    return;
  } catch (const exception::RCException&) {
    Complete(RESULT_CONNECTION_FAILED);
    return;
  }
  if (n < rest.Size()) {
    // If 60 of 100 bytes were taken, the next round starts at offset 60 with 40 left. Success is
    // reported only once nothing remains.
    buffer::Buffer remainder(rest.Data() + n, rest.Size() - n);
    Register(
        m_write, m_stream.WaitableOutput(), [this, remainder] { WriteResponse(remainder); }, true);
    return;
  }
  Complete(RESULT_OK);
}

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
