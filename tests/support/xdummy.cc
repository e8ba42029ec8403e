/*
 * Runs Xorg on a private temporary directory that holds its log, and reports from that log when
 * the server is not running.
 */
#include "tests/support/xdummy.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace kit {

Xdummy::Xdummy() {
  // Without root m_dir stays empty, so the destructor has no files to remove.
  if (geteuid() != 0) return;
  char dir[] = "/tmp/kit-xdummy-XXXXXX";
  if (!mkdtemp(dir)) return;
  m_dir = dir;
  m_logPath = m_dir + "/Xorg.log";
  // The private directory as the configuration directory keeps the host's
  // xorg.conf.d out.
  Start("Xorg",
        {"-config", KIT_XDUMMY_CONF, "-configdir", m_dir, "-logfile", m_logPath, "-noreset", "-nolisten", "tcp"});
}

Xdummy::~Xdummy() {
  // The server must end before its files go, and rmdir succeeds only on an empty directory.
  Stop();
  if (m_dir.empty()) return;
  unlink(m_logPath.c_str());
  unlink((m_logPath + ".old").c_str());
  rmdir(m_dir.c_str());
}

std::string Xdummy::StartFailure() const {
  if (Running()) return "";
  if (geteuid() != 0) return "Xorg with the dummy driver needs root here";
  std::string why = "Xorg with the dummy driver did not start (-config " KIT_XDUMMY_CONF ")";
  std::ifstream log(m_logPath);
  for (std::string line; std::getline(log, line);)
    if (line.find("(EE)") != std::string::npos) why += "\n" + line;
  return why;
}

}  // namespace kit
