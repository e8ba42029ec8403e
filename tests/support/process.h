// Runs a program of the build as a child with its standard output captured.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kit {

class Child {
 public:
  // env: variables set (value non-null) or removed (null) in the child only.
  Child(const std::string& path, const std::vector<std::string>& args,
        const std::vector<std::pair<std::string, const char*>>& env = {});
  ~Child();

  bool Started() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }
  // Waits up to timeoutMs for the exit; true when it exited. Collects the
  // output meanwhile.
  bool Wait(int timeoutMs);
  // Exit status (WEXITSTATUS) once exited normally, else -1.
  int ExitStatus() const { return m_exitStatus; }
  bool Signalled() const { return m_signalled; }
  const std::string& Output() const { return m_output; }
  // Collects output for up to timeoutMs without waiting for the exit.
  void Drain(int timeoutMs);
  void Kill(int sig);

 private:
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  void ReadAvailable(int timeoutMs);

  pid_t m_pid = -1;
  int m_out = -1;
  int m_exitStatus = -1;
  bool m_signalled = false;
  bool m_exited = false;
  std::string m_output;
};

}  // namespace kit
