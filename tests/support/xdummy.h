// A private Xorg with the dummy video driver, for what Xvfb cannot do:
// resizing the screen and monitors on several outputs. It starts with DUMMY0
// connected at 2048x1536 of a framebuffer that can grow to 4096x2160, and
// DUMMY1 to DUMMY15 disconnected. Xorg needs root (as CI runs); where it
// cannot start, Running() is false and StartFailure() says why.
#pragma once

#include <string>

#include "tests/support/xserver.h"

namespace kit {

class Xdummy : public XServer {
 public:
  Xdummy();
  ~Xdummy() override;

  // The server's log (a private temporary file, removed with the object).
  const std::string& LogPath() const { return m_logPath; }
  // Why the server is not running, with the error lines of its log.
  std::string StartFailure() const;

 private:
  std::string m_dir;
  std::string m_logPath;
};

}  // namespace kit
