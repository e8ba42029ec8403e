/*
 * Starts a child by fork and exec and tracks it until it is reaped. Start prepares argv and the
 * environment, forks, and learns over a close-on-exec pipe whether exec worked; ExecChild is the
 * child's half of that. Reap is where an exit gets recorded, and Wait, Kill and the destructor
 * reach it. Once m_exited is set the pid is not signalled or waited for again.
 */
#include "tests/support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace kit {
namespace {

std::vector<std::string> ChildEnvironment(const SpawnSpec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    bool replaced = false;
    for (const auto& change : spec.env) {
      const std::string& name = change.first;
      // Checking for '=' after the name keeps a change to PATH from also dropping PATHEXT.
      if (strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=') replaced = true;
    }
    if (!replaced) env.push_back(*e);
  }
  for (const auto& change : spec.env)
    if (change.second) env.push_back(change.first + "=" + change.second);
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  // The pointers lead into the caller's strings, which must stay alive and unchanged until exec.
  for (std::string& s : strings) p.push_back(&s[0]);
  p.push_back(nullptr);
  return p;
}

// Puts fd at target in the child, open across exec.
void Place(int fd, int target) {
  // dup2 onto the same number would leave close-on-exec set, so the flag is cleared directly; a
  // copy made by dup2 starts without it.
  if (fd == target)
    fcntl(fd, F_SETFD, 0);
  else
    dup2(fd, target);
}

// Runs in the forked child: only calls that are safe between fork and exec.
[[noreturn]] void ExecChild(const SpawnSpec& spec, char* const* argv, char* const* envp, int errorFd, pid_t parent) {
  // A test binary killed at its time limit takes its X servers and programs
  // with it instead of leaving them to run on.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal will come; a changed parent pid
  // reveals that.
  if (getppid() != parent) _exit(127);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) Place(null, 0);
  if (spec.stdoutFd != kInherit) Place(spec.stdoutFd == kDevNull ? null : spec.stdoutFd, 1);
  if (spec.stderrFd != kInherit) Place(spec.stderrFd == kDevNull ? null : spec.stderrFd, 2);
  for (int fd : spec.keep) fcntl(fd, F_SETFD, 0);
  if (spec.program.find('/') != std::string::npos)
    execve(spec.program.c_str(), argv, envp);
  else
    execvpe(spec.program.c_str(), argv, envp);
  int e = errno;
  // After a successful exec this line is not reached, and close-on-exec shuts the pipe with
  // nothing written.
  ssize_t ignored = write(errorFd, &e, sizeof e);
  (void)ignored;
  _exit(127);
}

}  // namespace

Process::~Process() { Release(); }

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Release();
    m_pid = other.m_pid;
    m_pidfd = other.m_pidfd;
    m_exited = other.m_exited;
    m_exitStatus = other.m_exitStatus;
    m_signalled = other.m_signalled;
    // The source gives up both numbers, so its destructor neither kills the child nor closes the
    // pidfd.
    other.m_pid = -1;
    other.m_pidfd = -1;
  }
  return *this;
}

void Process::Release() {
  Kill();
  if (m_pidfd >= 0) close(m_pidfd);
  m_pidfd = -1;
  m_pid = -1;
}

bool Process::Start(const SpawnSpec& spec) {
  Release();
  m_exited = m_signalled = false;
  m_exitStatus = -1;
  // Strings and pointer arrays are built before the fork, because allocating in the child could
  // deadlock on a lock another thread held.
  std::vector<std::string> args{spec.program};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env = ChildEnvironment(spec);
  std::vector<char*> argv = Pointers(args), envp = Pointers(env);
  // Learns whether exec ran: the child writes its errno here only on failure.
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) return false;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) ExecChild(spec, argv.data(), envp.data(), status[1], parent);
  // With the parent's copy closed, the read below returns 0 as soon as exec closes the child's.
  close(status[1]);
  if (pid < 0) {
    close(status[0]);
    return false;
  }
  m_pid = pid;
  m_pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  int childErrno = 0;
  ssize_t n;
  while ((n = read(status[0], &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
  }
  close(status[0]);
  if (n > 0) {
    // The child is already on its way to _exit(127), so this wait is short and leaves 127 in
    // ExitStatus().
    Wait(-1);
    return false;
  }
  return true;
}

void Process::Reap(int options) {
  int status;
  pid_t r;
  while ((r = waitpid(m_pid, &status, options)) < 0 && errno == EINTR) {
  }
  // With WNOHANG a child still running gives 0, and the recorded state stays untouched.
  if (r != m_pid) return;
  m_exited = true;
  if (WIFEXITED(status)) m_exitStatus = WEXITSTATUS(status);
  m_signalled = WIFSIGNALED(status);
}

bool Process::Wait(int timeoutMs) {
  if (m_pid <= 0) return false;
  if (m_exited) return true;
  if (timeoutMs < 0) {
    Reap(0);
    return m_exited;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    Reap(WNOHANG);
    if (m_exited) return true;
    long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    if (m_pidfd >= 0) {
      pollfd p{m_pidfd, POLLIN, 0};
      poll(&p, 1, int(left));
    } else {
      // No pidfd on this kernel: look again every few milliseconds.
      usleep(unsigned(left < 5 ? left : 5) * 1000);
    }
  }
}

void Process::Signal(int sig) {
  // A reaped pid may be given to another process, so only an unreaped child is signalled.
  if (Running()) kill(m_pid, sig);
}

void Process::Kill() {
  if (!Running()) return;
  kill(m_pid, SIGKILL);
  Reap(0);
}

}  // namespace kit
