#include "framework/logging/processlogfile.h"

#include "runtime/file.h"
#include "runtime/qel.h"

namespace logging {

LogFile* ProcessLogFile::ms_pLogFile = nullptr;

LogFile::LogFile(const std::string& path, int level) : m_level(level), m_start(QELTimeNow()) {
  // The log may hold input and device traces and usually lives in /tmp: the
  // file module's own-file checks keep it off symlinks, FIFOs and files of
  // other users, and narrow an existing log to the owner alone.
  QELFile file;
  if (QELFailed(QELFileOpenWithMode(&file, path.c_str(), QELFILE_O_WRONLY | QELFILE_O_CREAT | QELFILE_O_APPEND, 0600)))
    return;
  m_pFile = fdopen(file.fd, "a");
  if (!m_pFile) QELFileClose(&file);
}

LogFile::~LogFile() {
  if (m_pFile) fclose(m_pFile);
}

void LogFile::LogV(const char* category, int level, const char* format, va_list args) {
  if (!m_pFile || m_level < level || level < 0 || level > DEBUG_VERBOSE) return;
  // A clock stepped back before the opening shows as 0, not as a wrapped count.
  uint64_t now = QELTimeNow();
  uint64_t elapsed = now > m_start ? now - m_start : 0;
  fprintf(m_pFile, "%lu.%09lu %c %s\t", (unsigned long)(elapsed / 1000000000u), (unsigned long)(elapsed % 1000000000u),
          "FEWIDV"[level], category);
  vfprintf(m_pFile, format, args);
  fputc('\n', m_pFile);
  fflush(m_pFile);
}

ProcessLogFile::ProcessLogFile(const String& path, int level) {
  QEL_ASSERT_MSG(!ms_pLogFile, "!ms_pLogFile");
  ms_pLogFile = new LogFile(path, level);
}

ProcessLogFile::~ProcessLogFile() {
  delete ms_pLogFile;
  ms_pLogFile = nullptr;
}

#define ZEL_LOG_WRITER(name, level)                                          \
  void ProcessLogFile::name(const char* category, const char* format, ...) { \
    if (!ms_pLogFile || !ms_pLogFile->Enabled(level)) return;                \
    va_list args;                                                            \
    va_start(args, format);                                                  \
    ms_pLogFile->LogV(category, level, format, args);                        \
    va_end(args);                                                            \
  }

ZEL_LOG_WRITER(Fatal, LogFile::FATAL)
ZEL_LOG_WRITER(Error, LogFile::ERROR)
ZEL_LOG_WRITER(Warning, LogFile::WARNING)
ZEL_LOG_WRITER(Info, LogFile::INFO)
ZEL_LOG_WRITER(Debug, LogFile::DEBUG)
ZEL_LOG_WRITER(DebugVerbose, LogFile::DEBUG_VERBOSE)

}  // namespace logging
