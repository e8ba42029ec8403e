#include "server/entry/runfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "runtime/file.h"
#include "runtime/qel.h"

namespace zelutils {
namespace server {
namespace xdamage {

std::string g_strLogPath;
std::string g_strLogMetrics;

// The metrics file's descriptor, -1 while closed.
int g_metricsFd = -1;

namespace {

// Puts a run file (or /dev/null) on descriptor target.
void Redirect(const std::string& path, int target) {
  int fd = CreateRunFile(path, true);
  if (fd < 0) fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (fd != target) {
    dup2(fd, target);  // the copy is inherited, the original is not
    close(fd);
  } else {
    fcntl(fd, F_SETFD, 0);
  }
}

}  // namespace

std::string RunFilePath(const std::string& dir, const char* suffix) {
  return dir + "/zelserver-xdamage-" + std::to_string(long(getpid())) + suffix;
}

int CreateRunFile(const std::string& path, bool truncate) {
  // The file module refuses what was planted at the name: a link, a FIFO or
  // device, another user's file.
  QELFile file;
  QELRC rc =
      truncate ? QELFileCreate(&file, path.c_str(), 0600)
               : QELFileOpenWithMode(&file, path.c_str(), QELFILE_O_WRONLY | QELFILE_O_CREAT | QELFILE_O_APPEND, 0600);
  if (QELFailed(rc)) return -1;
  return file.fd;
}

void CloseDescriptorsAndRedirect(const std::string& dir) {
  fflush(stdout);
  fflush(stderr);
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  Redirect(dir + "/zelxserver_out.log", 1);
  Redirect(dir + "/zelxserver_err.log", 2);
}

bool OpenMetrics(const std::string& path) {
  int fd = CreateRunFile(path, true);
  if (fd < 0) return false;
  g_strLogMetrics = path;
  g_metricsFd = fd;
  common::metric::Write("open");
  return true;
}

bool MetricsOpen() { return g_metricsFd >= 0; }

void CloseMetrics() {
  if (g_metricsFd < 0) return;
  common::metric::Write("close");
  close(g_metricsFd);
  g_metricsFd = -1;
}

void RemoveEmptyLogFile(const std::string& path) {
  if (path.empty()) return;
  QELFileStatus status;
  if (QELSucceeded(QELFilePathGetStatus(path.c_str(), &status)) && S_ISREG(status.mode) && status.size == 0)
    QELFilePathRemove(path.c_str());
}

void CloseRunFiles() {
  if (!g_strLogMetrics.empty()) {
    CloseMetrics();
    RemoveEmptyLogFile(g_strLogMetrics);
  }
  RemoveEmptyLogFile(g_strLogPath);
}

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils

namespace zelutils {
namespace server {
namespace xdamage {
extern int g_metricsFd;
}
}  // namespace server
}  // namespace zelutils

namespace common {
namespace metric {

void Write(const char* event) {
  int fd = zelutils::server::xdamage::g_metricsFd;
  if (fd < 0) return;
  char line[257];
  int n = snprintf(line, sizeof line, "%lu\t%s\t%lu\n", (unsigned long)QELTimeNow(), event, 0ul);
  if (n <= 0) return;
  if (size_t(n) >= sizeof line) n = int(sizeof line - 1);
  QELFile file{fd};
  uint64_t written = 0;
  QELFileWrite(&file, line, uint64_t(n), &written);
}

}  // namespace metric
}  // namespace common
