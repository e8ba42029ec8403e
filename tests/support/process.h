// Runs a program of the build as a child with its standard output captured,
// and a shell command line to its end for its output.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/spawn.h"

namespace kit {

class Child {
 public:
  // env: variables set (value non-null) or removed (null) in the child only.
  Child(const std::string& path, const std::vector<std::string>& args,
        const std::vector<std::pair<std::string, const char*>>& env = {});
  // Any spawn; its standard output becomes the collected pipe.
  explicit Child(SpawnSpec spec);
  ~Child();

  bool Started() const { return m_process.Started(); }
  pid_t Pid() const { return m_process.Pid(); }
  // Waits up to timeoutMs for the exit; true when it exited. Collects the
  // output meanwhile.
  bool Wait(int timeoutMs);
  // Exit status (WEXITSTATUS) once exited normally, else -1.
  int ExitStatus() const { return m_process.ExitStatus(); }
  bool Signalled() const { return m_process.Signalled(); }
  bool Running() { return m_process.Started() && !m_process.Poll(); }
  const std::string& Output() const { return m_output; }
  // Collects output for up to timeoutMs without waiting for the exit.
  void Drain(int timeoutMs);
  void Kill(int sig) { m_process.Signal(sig); }

 private:
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Reads what the pipe holds; waits up to timeoutMs for it or for the exit.
  void ReadAvailable(int timeoutMs);

  Process m_process;
  int m_out = -1;
  std::string m_output;
};

// The standard output of /bin/sh -c command, once the command has ended
// (its standard error goes where the test's goes).
std::string ShellOutput(const std::string& command);

}  // namespace kit
