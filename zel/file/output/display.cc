#include "zel/file/output/display.h"

#include "framework/logging/processlogfile.h"
#include "runtime/file.h"

namespace zel {
namespace file {
namespace output {

namespace {
const char* const CATEGORY = "zel.file.output.Display";
}  // namespace

uint64_t Stream::Write(const buffer::Buffer& b) {
  if (m_hasFailed) throw stream::EOSException();
  try {
    return m_file.Write(b);
  } catch (::file::Exception& e) {
    logging::ProcessLogFile::Error(CATEGORY, "Recording to '%s' stopped: write failed (0x%x)", m_path.c_str(),
                                   unsigned(e.GetCode()));
    m_hasFailed = true;
    m_failed();
    throw stream::EOSException();
  }
}

Display::Display(const std::string& path)
    : m_path(path),
      m_file(m_path.c_str(), QELFILE_O_RDWR | QELFILE_O_CREAT | QELFILE_O_TRUNC, MODE),
      m_fileStream(m_file, m_path, [this] { Fail(); }),
      m_packets(m_fileStream, CAPACITY, stream::packetized::AUTOMATIC_THRESHOLD),
      m_timed(m_packets),
      m_stream(m_input, m_timed),
      m_mux(m_stream),
      m_encoder(m_mux, *this, protocol::encode::Release::OnWrite) {
  logging::ProcessLogFile::Info(CATEGORY, "recording to '%s'", m_path.c_str());
}

Display::~Display() {
  m_tellFailure.Remove();
  if (m_file.Close() < 0) logging::ProcessLogFile::Error(CATEGORY, "Closing the recording '%s' failed", m_path.c_str());
}

void Display::Fail() {
  // Inside a write deep in a Render: the owner hears of it from the loop.
  m_tellFailure.AddOnce(waitable::READY, [this] {
    // A copy: the handler may destroy this sink, and with it m_onFailed.
    std::function<void()> handler = m_onFailed;
    if (handler) handler();
  });
}

}  // namespace output
}  // namespace file
}  // namespace zel
