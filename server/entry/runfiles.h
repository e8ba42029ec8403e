// Run files of the display server in its log folder, and the closing steps
// that the end of main and the X error handlers share.
#pragma once

#include <string>

namespace zelutils {
namespace server {
namespace xdamage {

extern std::string g_strLogPath;
extern std::string g_strLogMetrics;  // empty unless metrics are on

// "<dir>/zelserver-xdamage-<pid>" + suffix.
std::string RunFilePath(const std::string& dir, const char* suffix);

// Closes descriptors 3 to 1023, then points standard output and error at
// "zelxserver_out.log" and "zelxserver_err.log" in dir (or /dev/null).
void CloseDescriptorsAndRedirect(const std::string& dir);

// Opens a run file for writing: never through a symlink, mode 0600, not
// inherited. -1 on failure.
int CreateRunFile(const std::string& path, bool truncate);

// Creates the metrics file and writes "open"; metrics stay off on failure.
bool OpenMetrics(const std::string& path);
// Writes "close" and closes the metrics file when it is open.
void CloseMetrics();
bool MetricsOpen();

// Removes the file when it exists as a regular file of size 0.
void RemoveEmptyLogFile(const std::string& path);

// The closing steps shared by the end of main and the X handlers.
void CloseRunFiles();

// Installs the X error and I/O-error handlers (xhandlers.h), keeping the
// handlers they replace for the hand-over.
void InstallXErrorHandlers();

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils

namespace common {
namespace metric {
// One metrics line: nanoseconds since the epoch, the event, 0.
void Write(const char* event);
}  // namespace metric
}  // namespace common
