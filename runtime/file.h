// Plain file access over POSIX descriptors. Every function returns a QELRC of
// the file family (0x8002xxxx); unmapped errno values give -1.
#pragma once

#include <sys/types.h>

#include "runtime/qel.h"

// File family codes.
#define QELRC_FILE(n) QELRC(0x80020000u | (n))
enum : QELRC {
  QELRC_FILE_EXISTS = QELRC_FILE(0x01),
  QELRC_FILE_NOT_FOUND = QELRC_FILE(0x02),
  QELRC_FILE_ACCESS = QELRC_FILE(0x03),
  QELRC_FILE_WOULD_BLOCK = QELRC_FILE(0x04),
  QELRC_FILE_TOO_MANY_FILES = QELRC_FILE(0x05),
  QELRC_FILE_NO_SPACE = QELRC_FILE(0x06),
  QELRC_FILE_PERMISSION = QELRC_FILE(0x07),
  QELRC_FILE_BAD_DESCRIPTOR = QELRC_FILE(0x08),
  QELRC_FILE_INTERRUPTED = QELRC_FILE(0x09),
  QELRC_FILE_IO = QELRC_FILE(0x0a),
  QELRC_FILE_IS_DIRECTORY = QELRC_FILE(0x0b),
  QELRC_FILE_BUSY = QELRC_FILE(0x0c),
  // A path opened for writing from scratch or appending is not a regular file
  // (a FIFO, a device, a socket).
  QELRC_FILE_NOT_REGULAR = QELRC_FILE(0x0d),
  // A path opened for writing from scratch or appending belongs to another user.
  QELRC_FILE_NOT_OWNED = QELRC_FILE(0x0e),
};

// Open flags.
enum : uint32_t {
  QELFILE_O_RDONLY = 0x0,
  QELFILE_O_WRONLY = 0x1,
  QELFILE_O_RDWR = 0x2,
  QELFILE_O_ACCESS_MASK = 0x3,
  QELFILE_O_EXCL = 0x10,
  QELFILE_O_APPEND = 0x20,
  QELFILE_O_CREAT = 0x40,
  QELFILE_O_TRUNC = 0x80,
};

enum : int {
  QELFILE_SEEK_SET = 0,
  QELFILE_SEEK_CUR = 1,
  QELFILE_SEEK_END = 2,
};

struct QELFile {
  int fd;  // -1 once closed
};

struct QELFileStatus {
  uint64_t size;
  uint32_t mode;   // the whole st_mode
  uint64_t atime;  // nanoseconds, from whole seconds
  uint64_t mtime;
  uint64_t ctime;
};

// errno to the file family's code.
QELRC QELFileMapErrno(int err);

// Opening with the create or the truncate bit is the one way the process
// writes a file of its own (logs, run files, recordings):
// - the final component is never a symbolic link;
// - the file is a regular one (else QELRC_FILE_NOT_REGULAR, at once: a FIFO
//   planted there never blocks the open);
// - it belongs to the process's effective user (else QELRC_FILE_NOT_OWNED);
// - it is truncated only after those checks, so a refused file keeps its
//   contents, and an existing file is narrowed to the mode.
// A refused file is left as it was and no descriptor stays open.

// Opening without the create bit (asserted); with the truncate bit, the checks
// above.
QELRC QELFileOpen(QELFile* file, const char* path, uint32_t flags);
// Opening with a mode; with create or truncate, the checks above. With the
// create bit, returns QELRC_FILE_MODE_DIFFERS when the permission bits end up
// other than the mode (the umask narrowed them).
QELRC QELFileOpenWithMode(QELFile* file, const char* path, uint32_t flags, uint32_t mode);
// Write only, create, truncate; the checks above and the mode remark.
QELRC QELFileCreate(QELFile* file, const char* path, uint32_t mode);
QELRC QELFileClose(QELFile* file);
QELRC QELFileRead(QELFile* file, void* data, uint64_t size, uint64_t* count);
QELRC QELFileWrite(QELFile* file, const void* data, uint64_t size, uint64_t* count);
// whence: QELFILE_SEEK_SET, _CUR or _END; any other value counts from the start.
QELRC QELFileSeek(QELFile* file, int64_t offset, int whence, uint64_t* position);
QELRC QELFileGetStatus(QELFile* file, QELFileStatus* status);
QELRC QELFilePathGetStatus(const char* path, QELFileStatus* status);
QELRC QELFilePathRemove(const char* path);
QELRC QELFilePathRename(const char* from, const char* to);

// One write(2) that never raises SIGPIPE: the signal is blocked on this thread
// around the call and a SIGPIPE it generated is discarded, so a vanished
// reader shows as EPIPE. Returns the count, or -errno.
int64_t QELPosixWriteNoSigPipe(int fd, const void* data, size_t size);
