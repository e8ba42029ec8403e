// The process log at DebugVerbose in a private file for one test; Take()
// returns what was written since the last call.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "framework/logging/processlogfile.h"

namespace kit {

class TestLog {
 public:
  TestLog() {
    char tmpl[] = "/tmp/zel-multimon-log-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    m_path = tmpl;
    m_log.reset(new logging::ProcessLogFile(m_path, 5));
  }
  ~TestLog() {
    m_log.reset();
    unlink(m_path.c_str());
  }
  std::string Take() {
    std::ifstream in(m_path);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    std::string fresh = all.substr(m_seen < all.size() ? m_seen : all.size());
    m_seen = all.size();
    return fresh;
  }

 private:
  TestLog(const TestLog&) = delete;
  TestLog& operator=(const TestLog&) = delete;
  std::string m_path;
  size_t m_seen = 0;
  std::unique_ptr<logging::ProcessLogFile> m_log;
};

}  // namespace kit
