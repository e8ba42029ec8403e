/*
 * Wraps descriptor system calls for tests: a self-closing pipe pair, a count of the process's open
 * descriptors, and a copy placed at a high descriptor number.
 */
#include "tests/support/fds.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kit {

Pipe::Pipe() {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) abort();
  r = fds[0];
  w = fds[1];
}

Pipe::~Pipe() {
  close(r);
  close(w);
}

void Pipe::Fill() {
  if (write(w, "x", 1) != 1) abort();
}

int CountFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

bool RaiseFdLimit(unsigned n) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  // A soft limit that is already enough stays as it is, so the call never lowers it.
  if (rl.rlim_cur >= n) return true;
  if (rl.rlim_max < n) return false;
  rl.rlim_cur = n;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

int DescriptorBeyondFdSet(int fd) {
  // dup2 refuses a target at or above the soft limit, so 1500 needs the raise first.
  if (!RaiseFdLimit(1600)) return -1;
  return dup2(fd, 1500);
}

}  // namespace kit
