// The process log opened in a private file for one test, read back as text.
#pragma once

#include <memory>
#include <string>

namespace logging {
class ProcessLogFile;
}

namespace kit {

class LogCapture {
 public:
  explicit LogCapture(int level = 5);
  ~LogCapture();
  // Everything written since the last call.
  std::string Take();
  // The same, message texts only (each line without its stamp, level and
  // category), one per line.
  std::string TakeMessages();

 private:
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string m_path;
  size_t m_seen = 0;
  std::unique_ptr<logging::ProcessLogFile> m_pLog;
};

}  // namespace kit
