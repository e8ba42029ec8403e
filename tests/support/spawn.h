// The one way tests start child processes: fork, put the chosen descriptors in
// place, exec. A Process owns its child through a pidfd, so waiting for the
// exit is a poll with a deadline, and the child is killed and reaped when the
// owner goes. The child is also killed when the thread that started it ends
// (the test binary killed at its time limit, say), so start children from
// the test's own thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kit {

// What a child's standard output or error becomes.
constexpr int kDevNull = -1;
constexpr int kInherit = -2;

struct SpawnSpec {
  // A path with a slash, or a program name looked up in PATH.
  std::string program;
  // argv[1] onwards; argv[0] is the program.
  std::vector<std::string> args = {};
  // Variables set (value non-null) or removed (null) in the child only.
  std::vector<std::pair<std::string, const char*>> env = {};
  // Standard input is always /dev/null.
  int stdoutFd = kDevNull;
  int stderrFd = kInherit;
  // Descriptors the child keeps under the same numbers (close-on-exec or not).
  std::vector<int> keep = {};
};

class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;

  // Forks and execs; false when the fork failed or exec could not run the
  // program (the child's exit status 127 then follows).
  bool Start(const SpawnSpec& spec);

  bool Started() const { return m_pid > 0; }
  // Started and not reaped yet.
  bool Running() const { return m_pid > 0 && !m_exited; }
  pid_t Pid() const { return m_pid; }
  // Readable once the child has exited; -1 when not started.
  int ExitFd() const { return m_pidfd; }

  // Waits up to timeoutMs (for ever when negative) for the exit and reaps it;
  // true once exited.
  bool Wait(int timeoutMs);
  // Reaps without waiting; true once exited.
  bool Poll() { return Wait(0); }
  void Signal(int sig);
  // SIGKILL and reap now.
  void Kill();

  // Exit status (WEXITSTATUS) once exited normally, else -1.
  int ExitStatus() const { return m_exitStatus; }
  bool Signalled() const { return m_signalled; }

 private:
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  void Reap(int options);
  void Release();

  pid_t m_pid = -1;
  int m_pidfd = -1;
  bool m_exited = false;
  int m_exitStatus = -1;
  bool m_signalled = false;
};

}  // namespace kit
