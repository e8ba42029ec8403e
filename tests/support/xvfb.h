// A private Xvfb for one test binary or case, on a display number it picks
// itself, killed when the object goes.
#pragma once

#include <sys/types.h>

#include <string>

namespace kit {

class Xvfb {
 public:
  explicit Xvfb(unsigned width = 640, unsigned height = 480);
  ~Xvfb();

  bool Running() const { return m_pid > 0; }
  // ":N", for DISPLAY or XOpenDisplay.
  const std::string& Name() const { return m_name; }
  pid_t Pid() const { return m_pid; }
  // Ends the server now (SIGKILL) and reaps it.
  void Kill();

 private:
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  pid_t m_pid = -1;
  std::string m_name;
};

// Sets an environment variable for its lifetime and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();

 private:
  std::string m_name;
  bool m_had = false;
  std::string m_old;
};

}  // namespace kit
