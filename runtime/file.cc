/*
 * Wraps POSIX descriptor calls so that each failure comes back as a QELRC code made from errno.
 * The three open functions differ in flags, mode and reporting, and meet in OpenChecked. That does
 * a plain open when neither create nor truncate is asked for; otherwise it opens, checks the
 * descriptor, truncates and then settles the permission bits. Reading, writing and seeking act on
 * the descriptor in the caller's QELFile, which holds no other state.
 */
#include "runtime/file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

int64_t QELPosixWriteNoSigPipe(int fd, const void* data, size_t size) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  // The mask covers this thread only, and a SIGPIPE from write goes to the thread that wrote, so
  // it stays pending here until it is taken below.
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  // A SIGPIPE already pending belongs to someone else: leave it alone.
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n;
  do {
    n = write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  int err = n < 0 ? errno : 0;
  // This must run while the signal is still blocked: restoring the mask first would deliver it.
  // With a zero timeout sigtimedwait returns at once, with EAGAIN if nothing is pending, and the
  // loop ends.
  if (err == EPIPE && !wasPending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n < 0 ? -int64_t(err) : int64_t(n);
}

// Errors with no case of their own, such as EPIPE from a write or ELOOP from a refused symbolic
// link, come out as QELRC_FAILURE.
QELRC QELFileMapErrno(int err) {
  switch (err) {
    case EPERM:
      return QELRC_FILE_PERMISSION;
    case ENOENT:
      return QELRC_FILE_NOT_FOUND;
    case EINTR:
      return QELRC_FILE_INTERRUPTED;
    case EIO:
      return QELRC_FILE_IO;
    case EBADF:
      return QELRC_FILE_BAD_DESCRIPTOR;
    case EAGAIN:
      return QELRC_FILE_WOULD_BLOCK;
    case ENOMEM:
      return QELRC_OUT_OF_MEMORY;
    case EACCES:
      return QELRC_FILE_ACCESS;
    case EBUSY:
      return QELRC_FILE_BUSY;
    case EEXIST:
      return QELRC_FILE_EXISTS;
    case EISDIR:
      return QELRC_FILE_IS_DIRECTORY;
    case EINVAL:
      return QELRC_INVALID_ARGUMENT;
    case ENFILE:
    case EMFILE:
      return QELRC_FILE_TOO_MANY_FILES;
    case ENOSPC:
      return QELRC_FILE_NO_SPACE;
    default:
      return QELRC_FAILURE;
  }
}

namespace {

int TranslateFlags(uint32_t flags) {
  int f;
  switch (flags & QELFILE_O_ACCESS_MASK) {
    case QELFILE_O_WRONLY:
      f = O_WRONLY;
      break;
    case QELFILE_O_RDWR:
      f = O_RDWR;
      break;
    default:
      f = O_RDONLY;
      break;
  }
  if (flags & QELFILE_O_EXCL) f |= O_EXCL;
  if (flags & QELFILE_O_APPEND) f |= O_APPEND;
  if (flags & QELFILE_O_CREAT) f |= O_CREAT;
  if (flags & QELFILE_O_TRUNC) f |= O_TRUNC;
  // Descriptors never leak into programs the process starts.
  f |= O_CLOEXEC;
  return f;
}

bool WritesOwnFile(uint32_t flags) { return (flags & (QELFILE_O_CREAT | QELFILE_O_TRUNC)) != 0; }

void FillStatus(const struct stat& st, QELFileStatus* status) {
  status->size = static_cast<uint64_t>(st.st_size);
  status->mode = static_cast<uint32_t>(st.st_mode);
  status->atime = static_cast<uint64_t>(st.st_atime) * 1000000000ull;
  status->mtime = static_cast<uint64_t>(st.st_mtime) * 1000000000ull;
  status->ctime = static_cast<uint64_t>(st.st_ctime) * 1000000000ull;
}

// errno from the last attempt is left for the caller to map. The mode counts only if the call
// creates the file.
int OpenRetrying(const char* path, int oflags, uint32_t mode) {
  int fd;
  do {
    fd = open(path, oflags, mode_t(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens a file the process writes itself: see the header. Non-blocking until
// the checks passed, so a FIFO without a reader fails at once instead of
// waiting for one.
QELRC OpenOwnFile(int* out, const char* path, int oflags, uint32_t mode) {
  // O_TRUNC is taken out of the open and replayed with ftruncate, because open would empty the
  // file before its type and owner are known.
  bool truncate = (oflags & O_TRUNC) != 0;
  int fd = OpenRetrying(path, (oflags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK, mode);
  // ENXIO: a FIFO without a reader, or a device without its driver.
  if (fd < 0) return errno == ENXIO ? QELRC_FILE_NOT_REGULAR : QELFileMapErrno(errno);
  struct stat st;
  QELRC rc = QELRC_OK;
  // Each test runs only if the ones before it passed. They look at the descriptor, not the path,
  // so a rename after the open cannot swap in a different file. O_NONBLOCK comes off last, which
  // gives the caller an ordinary blocking descriptor.
  if (fstat(fd, &st) != 0)
    rc = QELFileMapErrno(errno);
  else if (!S_ISREG(st.st_mode))
    rc = QELRC_FILE_NOT_REGULAR;
  else if (st.st_uid != geteuid())
    rc = QELRC_FILE_NOT_OWNED;
  else if (truncate && ftruncate(fd, 0) != 0)
    rc = QELFileMapErrno(errno);
  else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    rc = QELFileMapErrno(errno);
  if (rc < 0) {
    close(fd);
    return rc;
  }
  *out = fd;
  return QELRC_OK;
}

// After creating or truncating: an existing file keeps no permission bit the
// mode did not ask for; with report, tells whether the bits differ from the
// mode (the umask narrowed them).
QELRC CheckMode(int fd, uint32_t mode, bool report) {
  struct stat st;
  if (fstat(fd, &st) != 0) return QELFileMapErrno(errno);
  mode_t perm = st.st_mode & 07777;
  // Bits are taken away here, never added. An existing 0666 file opened with mode 0640 has 0026
  // too many and becomes 0640; a 0600 file stays 0600.
  if (perm & ~mode_t(mode)) {
    perm &= mode_t(mode);
    if (fchmod(fd, perm) != 0) return QELFileMapErrno(errno);
  }
  // With mode 0666 and umask 022 a new file gets 0644, which is reported. Set-id and sticky bits
  // are left out of this comparison.
  if (report && (perm & 0777) != (mode & 0777)) return QELRC_FILE_MODE_DIFFERS;
  return QELRC_OK;
}

QELRC OpenChecked(QELFile* file, const char* path, uint32_t flags, uint32_t mode, bool report) {
  file->fd = -1;
  int oflags = TranslateFlags(flags);
  if (!WritesOwnFile(flags)) {
    int fd = OpenRetrying(path, oflags, mode);
    if (fd < 0) return QELFileMapErrno(errno);
    file->fd = fd;
    return QELRC_OK;
  }
  int fd;
  QELRC rc = OpenOwnFile(&fd, path, oflags, mode);
  if (rc < 0) return rc;
  rc = CheckMode(fd, mode, report);
  if (rc < 0) {
    // Wider bits that cannot be narrowed: the file is not used.
    close(fd);
    return rc;
  }
  file->fd = fd;
  return rc;
}

}  // namespace

QELRC QELFileOpen(QELFile* file, const char* path, uint32_t flags) {
  QEL_ASSERT_MSG((flags & QELFILE_O_CREAT) == 0, "(flags & QELFILE_O_CREAT) == 0");
  // Mode 07777 covers every permission bit, so CheckMode finds nothing to narrow when the file is
  // truncated.
  return OpenChecked(file, path, flags, 07777, false);
}

QELRC QELFileOpenWithMode(QELFile* file, const char* path, uint32_t flags, uint32_t mode) {
  return OpenChecked(file, path, flags, mode, (flags & QELFILE_O_CREAT) != 0);
}

QELRC QELFileCreate(QELFile* file, const char* path, uint32_t mode) {
  return OpenChecked(file, path, QELFILE_O_WRONLY | QELFILE_O_CREAT | QELFILE_O_TRUNC, mode, true);
}

QELRC QELFileClose(QELFile* file) {
  if (close(file->fd) != 0 && errno != EINTR) return QELFileMapErrno(errno);
  // After EINTR the descriptor is gone on Linux all the same.
  file->fd = -1;
  return QELRC_OK;
}

QELRC QELFileRead(QELFile* file, void* data, uint64_t size, uint64_t* count) {
  *count = 0;
  // One read, which may give fewer bytes than asked; for a nonzero size, success with a count of 0
  // means end of file. Unlike the write path, EINTR is not retried and comes back as
  // QELRC_FILE_INTERRUPTED.
  ssize_t n = read(file->fd, data, static_cast<size_t>(size));
  if (n < 0) return QELFileMapErrno(errno);
  *count = static_cast<uint64_t>(n);
  return QELRC_OK;
}

QELRC QELFileWrite(QELFile* file, const void* data, uint64_t size, uint64_t* count) {
  *count = 0;
  // The count may be less than size, and writing the rest is up to the caller.
  int64_t n = QELPosixWriteNoSigPipe(file->fd, data, static_cast<size_t>(size));
  if (n < 0) return QELFileMapErrno(int(-n));
  *count = static_cast<uint64_t>(n);
  return QELRC_OK;
}

QELRC QELFileSeek(QELFile* file, int64_t offset, int whence, uint64_t* position) {
  int w = whence == QELFILE_SEEK_CUR ? SEEK_CUR : whence == QELFILE_SEEK_END ? SEEK_END : SEEK_SET;
  off_t p = lseek(file->fd, static_cast<off_t>(offset), w);
  if (p < 0) return QELFileMapErrno(errno);
  if (position) *position = static_cast<uint64_t>(p);
  return QELRC_OK;
}

QELRC QELFileGetStatus(QELFile* file, QELFileStatus* status) {
  struct stat st;
  if (fstat(file->fd, &st) != 0) return QELFileMapErrno(errno);
  FillStatus(st, status);
  return QELRC_OK;
}

QELRC QELFilePathGetStatus(const char* path, QELFileStatus* status) {
  struct stat st;
  if (stat(path, &st) != 0) return QELFileMapErrno(errno);
  FillStatus(st, status);
  return QELRC_OK;
}

QELRC QELFilePathRemove(const char* path) {
  if (unlink(path) != 0) return QELFileMapErrno(errno);
  return QELRC_OK;
}

QELRC QELFilePathRename(const char* from, const char* to) {
  if (rename(from, to) != 0) return QELFileMapErrno(errno);
  return QELRC_OK;
}
