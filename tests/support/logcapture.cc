/*
 * Points a ProcessLogFile at a fresh temporary file and reads that file back by path. Both take
 * methods advance the one offset m_seen, so text returned by either is not returned again.
 */
#include "tests/support/logcapture.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "framework/logging/processlogfile.h"

namespace kit {

LogCapture::LogCapture(int level) {
  char tmpl[] = "/tmp/zel-log-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  m_path = tmpl;
  m_pLog.reset(new logging::ProcessLogFile(m_path, level));
}

LogCapture::~LogCapture() {
  m_pLog.reset();
  unlink(m_path.c_str());
}

std::string LogCapture::Take() {
  std::ifstream in(m_path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  // With 100 bytes seen and 130 in the file, this returns the last 30.
  std::string fresh = all.size() > m_seen ? all.substr(m_seen) : std::string();
  m_seen = all.size();
  return fresh;
}

std::string LogCapture::TakeMessages() {
  std::istringstream lines(Take());
  std::string messages, line;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    // A line with no tab is kept whole.
    messages += (tab == std::string::npos ? line : line.substr(tab + 1)) + "\n";
  }
  return messages;
}

}  // namespace kit
