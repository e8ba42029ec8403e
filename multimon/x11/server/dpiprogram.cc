#include "multimon/x11/server/dpiprogram.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "framework/logging/processlogfile.h"

namespace multimon {
namespace x11 {
namespace server {

namespace {

// In the program's process before exec: standard input (which may be the
// session's own connection) becomes /dev/null, and every descriptor from 3
// on closes at exec. They stay open until then so that the log can still
// report a failed exec.
void DetachDescriptors() {
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    if (null != 0) dup2(null, 0);
  } else {
    close(0);
  }
  if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  long limit = sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536) limit = 65536;
  for (int fd = 3; fd < limit; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

uint32_t ComputeDpi(const MonitorList& list) {
  uint32_t scale = 100;
  for (const Monitor& m : list) {
    if (m.primary) {
      scale = m.scale;
      break;
    }
  }
  for (const Monitor& m : list)
    if (m.scale < scale) scale = m.scale;
  if (scale < MIN_DPI_SCALE) scale = MIN_DPI_SCALE;
  if (scale > MAX_DPI_SCALE) scale = MAX_DPI_SCALE;
  return scale * 96 / 100;
}

void StartDpiProgram(const std::string& program, uint32_t dpi, const char* category) {
  // Everything the children need is made before forking.
  char argument[16];
  snprintf(argument, sizeof argument, "%u", dpi);
  const char* path = program.c_str();
  const pid_t child = fork();
  if (child < 0) {
    logging::ProcessLogFile::Error(category, "%s", "fork failed");
    return;
  }
  if (child == 0) {
    const pid_t grandchild = fork();
    if (grandchild < 0) logging::ProcessLogFile::Error(category, "%s", "fork failed");
    if (grandchild != 0) _exit(0);
    DetachDescriptors();
    execl(path, path, argument, static_cast<char*>(nullptr));
    logging::ProcessLogFile::Error(category, "%s", "exec failed");
    _exit(0);
  }
  // The intermediate child exits right after its fork.
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace server
}  // namespace x11
}  // namespace multimon
