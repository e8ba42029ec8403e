// Oracles for the X tests: X clients run on the display named by DISPLAY,
// the DPI program's record, and the zombie count of this process. Include
// gtest before this (it brings Xlib).
#pragma once

#include <X11/Xlib.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/xvfb.h"

namespace kit {

// Standard output of a shell command, its errors dropped.
inline std::string Run(const std::string& command) { return ShellOutput(command + " 2>/dev/null"); }

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of a file that another process appends to.
inline std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return Lines(ss.str());
}

// Waits (sleeping, this process has nothing else to do) until the file holds
// at least n lines or timeoutMs have gone.
inline std::vector<std::string> WaitForLines(const std::string& path, size_t n, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<std::string> lines = FileLines(path);
  while (lines.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = FileLines(path);
  }
  return lines;
}

// The DPI script of this folder and the private file it records to while
// this lives (the script is told the file through the environment).
class DpiRecord {
 public:
  static std::string Script() { return MULTIMON_TEST_DIR "/record-dpi.sh"; }
  DpiRecord() {
    char tmpl[] = "/tmp/zel-dpi-record-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    m_path = tmpl;
    m_env.reset(new ScopedEnv("ZEL_DPI_RECORD", m_path.c_str()));
  }
  ~DpiRecord() {
    m_env.reset();
    unlink(m_path.c_str());
  }
  std::vector<std::string> Lines() const { return FileLines(m_path); }
  // Waits until at least n lines are there.
  std::vector<std::string> WaitFor(size_t n, int timeoutMs = 5000) const { return WaitForLines(m_path, n, timeoutMs); }

 private:
  DpiRecord(const DpiRecord&) = delete;
  DpiRecord& operator=(const DpiRecord&) = delete;
  std::string m_path;
  std::unique_ptr<ScopedEnv> m_env;
};

// The screen size Xlib believes in, kept current by screen-change events.
inline bool ScreenIs(Display* d, int width, int height) {
  return DisplayWidth(d, DefaultScreen(d)) == width && DisplayHeight(d, DefaultScreen(d)) == height;
}

// Children of this process that have exited and were not reaped.
inline int CountZombieChildren() {
  int zombies = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  const std::string self = std::to_string(getpid());
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...; comm may hold spaces and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state, ppid;
    fields >> state >> ppid;
    if (ppid == self && state == "Z") ++zombies;
  }
  closedir(proc);
  return zombies;
}

}  // namespace kit
