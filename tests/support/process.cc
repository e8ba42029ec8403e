#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace kit {

Child::Child(const std::string& path, const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, const char*>>& env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  if (pid == 0) {
    for (const auto& e : env) {
      if (e.second)
        setenv(e.first.c_str(), e.second, 1);
      else
        unsetenv(e.first.c_str());
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    dup2(fds[1], 1);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  m_out = fds[0];
  fcntl(m_out, F_SETFL, O_NONBLOCK);
  m_pid = pid;
}

Child::~Child() {
  if (m_pid > 0 && !m_exited) {
    kill(m_pid, SIGKILL);
    int status;
    waitpid(m_pid, &status, 0);
  }
  if (m_out >= 0) close(m_out);
}

void Child::ReadAvailable(int timeoutMs) {
  if (m_out < 0) return;
  pollfd p{m_out, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = read(m_out, buf, sizeof buf);
    if (n > 0) {
      m_output.append(buf, size_t(n));
      continue;
    }
    if (n == 0) {
      close(m_out);
      m_out = -1;
    }
    return;
  }
}

void Child::Drain(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (m_out >= 0) {
    long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    ReadAvailable(int(left < 20 ? left : 20));
  }
}

bool Child::Wait(int timeoutMs) {
  if (m_pid <= 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!m_exited) {
    int status;
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      m_exited = true;
      if (WIFEXITED(status)) m_exitStatus = WEXITSTATUS(status);
      m_signalled = WIFSIGNALED(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ReadAvailable(10);
    if (m_out < 0) usleep(5000);
  }
  // The pipe may hold the last lines still.
  Drain(200);
  return true;
}

void Child::Kill(int sig) {
  if (m_pid > 0 && !m_exited) kill(m_pid, sig);
}

}  // namespace kit
