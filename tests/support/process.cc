/*
 * Runs a child through Process with its standard output on a pipe, and gathers the text in
 * m_output. Wait alternates between checking for the exit and reading, so a child with much to
 * print does not block on a full pipe. At end of file m_out becomes -1, which ends further
 * reading.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace kit {
namespace {

long MsUntil(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
}

}  // namespace

Child::Child(const std::string& path, const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, const char*>>& env)
    : Child(SpawnSpec{path, args, env}) {}

Child::Child(SpawnSpec spec) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  spec.stdoutFd = fds[1];
  // A program exec cannot run still counts as started: it exits with 127.
  m_process.Start(spec);
  // While the parent held this write end, the pipe would never report end of file.
  close(fds[1]);
  if (!m_process.Started()) {
    close(fds[0]);
    return;
  }
  m_out = fds[0];
  // Only the read end is made non-blocking: ReadAvailable loops until read fails for lack of data,
  // while the child's writes still block.
  fcntl(m_out, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  m_process.Kill();
  if (m_out >= 0) close(m_out);
}

void Child::ReadAvailable(int timeoutMs) {
  // poll skips a negative descriptor, so once the output has ended this waits for the exit alone.
  pollfd p[2] = {{m_out, POLLIN, 0}, {m_process.ExitFd(), POLLIN, 0}};
  if (poll(p, 2, timeoutMs) <= 0 || m_out < 0) return;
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
  for (long left; m_out >= 0 && (left = MsUntil(deadline)) > 0;) {
    pollfd p{m_out, POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) return;
    ReadAvailable(0);
  }
}

bool Child::Wait(int timeoutMs) {
  if (!m_process.Started()) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!m_process.Poll()) {
    long left = MsUntil(deadline);
    if (left <= 0) return false;
    // Output or the exit ends this early; the loop then checks the process again.
    ReadAvailable(int(left));
  }
  // The pipe may hold the last lines still.
  Drain(200);
  return true;
}

std::string ShellOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace kit
