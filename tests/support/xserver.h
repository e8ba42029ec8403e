// A private X server for tests, on a display number the server picks itself
// (-displayfd), killed when the object goes. Xvfb and Xorg with the dummy
// driver start through the same steps.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/spawn.h"

namespace kit {

class XServer {
 public:
  virtual ~XServer() { Stop(); }

  bool Running() const { return m_process.Running() && !m_name.empty(); }
  // ":N", for DISPLAY or XOpenDisplay.
  const std::string& Name() const { return m_name; }
  pid_t Pid() const { return m_process.Pid(); }
  // Ends the server now (SIGKILL) and reaps it.
  void Kill() { m_process.Kill(); }
  // Ends the server the way it cleans up after itself (SIGTERM), then kills it
  // if it is still there after a few seconds.
  void Stop();

 protected:
  XServer() = default;
  // Starts program with args plus -displayfd and waits up to timeoutMs for the
  // display number; on failure the server is killed and Name() stays empty.
  void Start(const std::string& program, std::vector<std::string> args, int timeoutMs = 20000);

 private:
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  Process m_process;
  std::string m_name;
};

// Sets an environment variable for its lifetime and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();

 private:
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  std::string m_name;
  bool m_had = false;
  std::string m_old;
};

}  // namespace kit
