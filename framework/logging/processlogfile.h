// The one process log: a line per message, flushed at once.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

namespace logging {

class LogFile {
 public:
  enum Level : int { FATAL = 0, ERROR = 1, WARNING = 2, INFO = 3, DEBUG = 4, DEBUG_VERBOSE = 5 };

  LogFile(const std::string& path, int level);
  ~LogFile();
  bool Enabled(int level) const { return m_pFile && level <= m_level; }
  void LogV(const char* category, int level, const char* format, va_list args);
  bool IsOpen() const { return m_pFile != nullptr; }

 private:
  FILE* m_pFile = nullptr;
  int m_level;
  uint64_t m_start;
};

class ProcessLogFile {
 public:
  typedef std::string String;

  ProcessLogFile(const String& path, int level);
  ~ProcessLogFile();

  // Text from outside goes in as a "%s" argument, never as the format.
  static void Fatal(const char* category, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void Error(const char* category, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void Warning(const char* category, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void Info(const char* category, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void Debug(const char* category, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void DebugVerbose(const char* category, const char* format, ...) __attribute__((format(printf, 2, 3)));

  // True when a message of this level would be written.
  static bool IsEnabled(int level) { return ms_pLogFile && ms_pLogFile->Enabled(level); }

  static LogFile* ms_pLogFile;

 private:
  ProcessLogFile(const ProcessLogFile&) = delete;
  ProcessLogFile& operator=(const ProcessLogFile&) = delete;
};

}  // namespace logging
