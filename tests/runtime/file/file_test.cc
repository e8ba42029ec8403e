// Runtime file functions on a real temporary directory: modes under two
// umasks and the remark, narrowing of wider existing files, refused symbolic
// links, FIFOs and files of other users, result codes, seeking and status.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "runtime/file.h"
#include "tests/support/fds.h"

namespace {

// Gives each test an empty directory of its own and a fixed umask, because the modes expected in
// the tests depend on it.
struct QELFileTest : ::testing::Test {
  std::string dir;
  mode_t oldMask = 0;
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/zel-file-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    // The umask belongs to the whole process, so the old one is kept and put back in TearDown.
    oldMask = umask(022);
  }
  void TearDown() override {
    umask(oldMask);
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
  }
  std::string Path(const char* name) const { return dir + "/" + name; }
  // Uses lstat so that a link would be described itself and not its target. The mask keeps the
  // set-id and sticky bits, so an unexpected one would show too.
  static mode_t Mode(const std::string& p) {
    struct stat st;
    EXPECT_EQ(0, lstat(p.c_str(), &st));
    return st.st_mode & 07777;
  }
};

TEST_F(QELFileTest, CreatedModesUnderTwoUmasks) {
  struct Case {
    mode_t umask;
    uint32_t mode;
    bool viaCreate;  // QELFileCreate, else QELFileOpenWithMode(0xC1)
    // Tells whether the umask took bits away from the requested mode: 0660 under 022 becomes 0640
    // and is reported as different, while 0600 loses nothing and gives OK.
    QELRC rc;
    mode_t result;
  } cases[] = {
      {022, 0660, false, QELRC_FILE_MODE_DIFFERS, 0640},
      {022, 0600, false, QELRC_OK, 0600},
      {022, 0644, true, QELRC_OK, 0644},
      {077, 0644, true, QELRC_FILE_MODE_DIFFERS, 0600},
      {077, 0600, false, QELRC_OK, 0600},
      {077, 0666, false, QELRC_FILE_MODE_DIFFERS, 0600},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    umask(c.umask);
    // A new name per case, as an existing file would follow the narrowing rules and not those for
    // creation.
    std::string p = Path(("f" + std::to_string(i++)).c_str());
    QELFile f;
    QELRC rc = c.viaCreate
                   ? QELFileCreate(&f, p.c_str(), c.mode)
                   : QELFileOpenWithMode(&f, p.c_str(), QELFILE_O_WRONLY | QELFILE_O_CREAT | QELFILE_O_TRUNC, c.mode);
    EXPECT_EQ(c.rc, rc);
    // A differing mode is a remark and not a failure: the file is open and must be closed like any
    // other.
    ASSERT_GE(f.fd, 0);
    EXPECT_EQ(c.result, Mode(p));
    // The descriptor must not leak into programs the process starts.
    EXPECT_EQ(FD_CLOEXEC, fcntl(f.fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(QELRC_OK, QELFileClose(&f));
    // Closing resets the descriptor, so the object no longer names a number that may be reused.
    EXPECT_EQ(-1, f.fd);
  }
}

TEST_F(QELFileTest, ExistingFileIsNarrowedToTheMode) {
  // A file left world-readable must not keep those bits when a token is
  // written into it again.
  std::string p = Path("params");
  int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // Set explicitly because the umask of 022 would have cut a mode of 0666 given to open down to
  // 0644.
  ASSERT_EQ(0, fchmod(fd, 0666));
  ASSERT_EQ(3, write(fd, "old", 3));
  close(fd);
  // The cases build on each other, as each finds the mode the previous one left. 0666 is narrowed
  // to 0600; asking for 0640 then does not add the group bit, so the mode stays 0600 and is
  // reported as different; 0400 removes the owner's write bit. Bits are taken away, never added.
  struct Case {
    uint32_t flags;
    uint32_t mode;
    QELRC rc;
    mode_t result;
  } cases[] = {
      {QELFILE_O_WRONLY | QELFILE_O_CREAT | QELFILE_O_TRUNC, 0600, QELRC_OK, 0600},
      {QELFILE_O_WRONLY | QELFILE_O_CREAT | QELFILE_O_APPEND, 0640, QELRC_FILE_MODE_DIFFERS, 0600},
      {QELFILE_O_WRONLY | QELFILE_O_TRUNC, 0400, QELRC_OK, 0400},
  };
  for (const Case& c : cases) {
    QELFile f;
    EXPECT_EQ(c.rc, QELFileOpenWithMode(&f, p.c_str(), c.flags, c.mode));
    EXPECT_EQ(c.result, Mode(p));
    QELFileClose(&f);
  }
}

TEST_F(QELFileTest, OwnFilesRefuseWhatIsNotARegularFileOfTheirOwner) {
  // What another user plants at a run-file name: a FIFO (a blocking open
  // would hang the process; one with a reader would take the token), or a
  // file of theirs (they could read it and widen it again). All are refused
  // at once and left as they were.
  enum Kind { kFifo, kFifoWithReader, kForeignFile };
  struct Planted {
    const char* name;
    Kind kind;
    QELRC rc;
  } planted[] = {
      {"FIFO without a reader", kFifo, QELRC_FILE_NOT_REGULAR},
      {"FIFO with a reader", kFifoWithReader, QELRC_FILE_NOT_REGULAR},
      {"file of another user", kForeignFile, QELRC_FILE_NOT_OWNED},
  };
  // Four ways to open for writing, with and without a mode or the create flag; the refusal must
  // not depend on which one is used.
  struct Open {
    const char* name;
    std::function<QELRC(QELFile*, const char*)> open;
  } opens[] = {
      {"create", [](QELFile* f, const char* p) { return QELFileCreate(f, p, 0600); }},
      {"append",
       [](QELFile* f, const char* p) {
         return QELFileOpenWithMode(f, p, QELFILE_O_WRONLY | QELFILE_O_CREAT | QELFILE_O_APPEND, 0600);
       }},
      {"truncate", [](QELFile* f, const char* p) { return QELFileOpenWithMode(f, p, 0xC1, 0600); }},
      {"truncate without create",
       [](QELFile* f, const char* p) { return QELFileOpen(f, p, QELFILE_O_RDWR | QELFILE_O_TRUNC); }},
  };
  int i = 0;
  for (const Planted& k : planted) {
    // Giving a file to another user needs root, so without it these cases are left out and the
    // FIFO cases still run.
    if (k.kind == kForeignFile && geteuid() != 0) continue;  // needs chown
    for (const Open& o : opens) {
      SCOPED_TRACE(std::string(k.name) + ", " + o.name);
      std::string p = Path(("planted" + std::to_string(i++)).c_str());
      int reader = -1;
      if (k.kind == kForeignFile) {
        int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0666);
        ASSERT_EQ(5, write(fd, "their", 5));
        // Undoes the umask, so that the later check for 0666 can tell whether the call narrowed
        // the file.
        ASSERT_EQ(0, fchmod(fd, 0666));
        ASSERT_EQ(0, fchown(fd, 65534, 65534));
        close(fd);
      } else {
        ASSERT_EQ(0, mkfifo(p.c_str(), 0600));
        // Starts from 0666 although the calls ask for 0600: a change of mode before the refusal
        // would be visible.
        ASSERT_EQ(0, chmod(p.c_str(), 0666));
        // Opening without blocking succeeds though there is no writer. With this reader present,
        // opening the FIFO for writing would succeed too, so the refusal has to come from looking
        // at the file's type.
        if (k.kind == kFifoWithReader) reader = open(p.c_str(), O_RDONLY | O_NONBLOCK);
      }
      // Counted after the reader was opened, so a difference can only come from the call under
      // test.
      int before = kit::CountFds();
      // Starts with a stale number to show that a failed open resets it to -1.
      QELFile f{7};
      alarm(10);  // a blocking open ends the test binary instead of hanging it
      EXPECT_EQ(k.rc, o.open(&f, p.c_str()));
      alarm(0);
      EXPECT_EQ(-1, f.fd);
      EXPECT_EQ(before, kit::CountFds());
      struct stat st;
      ASSERT_EQ(0, lstat(p.c_str(), &st));
      EXPECT_EQ(0666u, st.st_mode & 07777);
      if (k.kind == kForeignFile) {
        // The contents must be intact, so the owner has to be checked before anything is
        // truncated.
        EXPECT_EQ(5, st.st_size);
        EXPECT_EQ(65534u, st.st_uid);
      }
      if (reader >= 0) close(reader);
    }
  }
}

TEST_F(QELFileTest, SymlinkAtTheFinalComponentIsRefusedForWriting) {
  std::string target = Path("target"), link = Path("link"), dangling = Path("dangling");
  int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_EQ(5, write(fd, "keep!", 5));
  close(fd);
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  // A create that followed this link would bring the missing target into being, which is checked
  // below.
  ASSERT_EQ(0, symlink(Path("nowhere").c_str(), dangling.c_str()));

  QELFile f;
  // Any negative code will do: the test fixes that the link is refused, not with which result.
  EXPECT_LT(QELFileCreate(&f, link.c_str(), 0600), 0);
  EXPECT_EQ(-1, f.fd);
  EXPECT_LT(QELFileOpenWithMode(&f, link.c_str(), QELFILE_O_WRONLY | QELFILE_O_CREAT | QELFILE_O_APPEND, 0600), 0);
  EXPECT_LT(QELFileOpen(&f, link.c_str(), QELFILE_O_WRONLY | QELFILE_O_TRUNC), 0);
  EXPECT_LT(QELFileCreate(&f, dangling.c_str(), 0600), 0);
  EXPECT_NE(0, access(Path("nowhere").c_str(), F_OK));
  // Mode and size together show that the target was neither narrowed to 0600 nor truncated through
  // the link.
  EXPECT_EQ(0644, Mode(target));
  QELFileStatus st;
  ASSERT_EQ(QELRC_OK, QELFilePathGetStatus(target.c_str(), &st));
  EXPECT_EQ(5u, st.size);

  // Reading through a link stays possible.
  ASSERT_EQ(QELRC_OK, QELFileOpen(&f, link.c_str(), QELFILE_O_RDONLY));
  QELFileClose(&f);
}

TEST_F(QELFileTest, ResultCodes) {
  std::string p = Path("x");
  QELFile f;
  EXPECT_EQ(QELRC_FILE_NOT_FOUND, QELFileOpen(&f, p.c_str(), QELFILE_O_RDONLY));
  EXPECT_EQ(-1, f.fd);
  EXPECT_EQ(QELRC_FILE_NOT_FOUND, QELFilePathRemove(p.c_str()));
  QELFileStatus st;
  EXPECT_EQ(QELRC_FILE_NOT_FOUND, QELFilePathGetStatus(p.c_str(), &st));
  // Leaves a file behind on purpose: the exclusive create and the first rename below need it to
  // exist.
  ASSERT_EQ(QELRC_OK, QELFileCreate(&f, p.c_str(), 0644));
  QELFileClose(&f);
  EXPECT_EQ(QELRC_FILE_EXISTS,
            QELFileOpenWithMode(&f, p.c_str(), QELFILE_O_WRONLY | QELFILE_O_CREAT | QELFILE_O_EXCL, 0644));
  EXPECT_EQ(QELRC_FILE_IS_DIRECTORY, QELFileOpen(&f, dir.c_str(), QELFILE_O_WRONLY));
  EXPECT_EQ(QELRC_OK, QELFilePathRename(p.c_str(), Path("y").c_str()));
  // The file was just renamed away, so the old name is gone and a second rename must not find it.
  EXPECT_EQ(QELRC_FILE_NOT_FOUND, QELFilePathRename(p.c_str(), Path("z").c_str()));
  EXPECT_EQ(QELRC_OK, QELFilePathRemove(Path("y").c_str()));
  QELFile bad{-1};
  uint64_t n = 7;
  // Here n is both buffer and count. It goes in as 7 and must come out as 0, so the count is set
  // even when the read fails.
  EXPECT_EQ(QELRC_FILE_BAD_DESCRIPTOR, QELFileRead(&bad, &n, 1, &n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(QELRC_FILE_BAD_DESCRIPTOR, QELFileClose(&bad));
}

// Fixes the numeric values, so that a renumbering of the constants is noticed. ENFILE and EMFILE
// share one code, and errors without an entry, among them 0, give -1.
TEST(FileErrno, TableOfCodes) {
  struct Case {
    int err;
    QELRC rc;
  } cases[] = {
      {EPERM, QELRC(0x80020007)},
      {ENOENT, QELRC(0x80020002)},
      {EINTR, QELRC(0x80020009)},
      {EIO, QELRC(0x8002000a)},
      {EBADF, QELRC(0x80020008)},
      {EAGAIN, QELRC(0x80020004)},
      {ENOMEM, -3},
      {EACCES, QELRC(0x80020003)},
      {EBUSY, QELRC(0x8002000c)},
      {EEXIST, QELRC(0x80020001)},
      {EISDIR, QELRC(0x8002000b)},
      {EINVAL, -7},
      {ENFILE, QELRC(0x80020005)},
      {EMFILE, QELRC(0x80020005)},
      {ENOSPC, QELRC(0x80020006)},
      {ESRCH, -1},
      {ENOTDIR, -1},
      {EFBIG, -1},
      {ELOOP, -1},
      {0, -1},
      {EPIPE, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rc, QELFileMapErrno(c.err)) << c.err;
}

TEST_F(QELFileTest, ReadWriteSeekStatus) {
  std::string p = Path("data");
  QELFile f;
  ASSERT_EQ(QELRC_OK, QELFileOpenWithMode(&f, p.c_str(), QELFILE_O_RDWR | QELFILE_O_CREAT, 0600));
  uint64_t n = 0;
  ASSERT_EQ(QELRC_OK, QELFileWrite(&f, "abcdef", 6, &n));
  EXPECT_EQ(6u, n);
  uint64_t pos = 99;
  // The order counts, since each seek starts where the last one ended. On 6 bytes: the end is 6,
  // then 2, then 2 + 1 = 3, then 6 - 2 = 4. The unknown whence 7 with offset 1 gives 1, so it is
  // taken as an offset from the start.
  struct Case {
    int64_t offset;
    int whence;
    uint64_t pos;
  } cases[] = {{0, QELFILE_SEEK_END, 6},
               {2, QELFILE_SEEK_SET, 2},
               {1, QELFILE_SEEK_CUR, 3},
               {-2, QELFILE_SEEK_END, 4},
               {1, 7, 1}};
  for (const Case& c : cases) {
    ASSERT_EQ(QELRC_OK, QELFileSeek(&f, c.offset, c.whence, &pos));
    EXPECT_EQ(c.pos, pos);
  }
  // Zeroed and larger than the 5 bytes left from position 1, so the text read is terminated for
  // the string comparison.
  char buf[8] = {};
  ASSERT_EQ(QELRC_OK, QELFileRead(&f, buf, sizeof buf, &n));
  EXPECT_EQ(5u, n);
  EXPECT_STREQ("bcdef", buf);
  // At the end of the file a read succeeds with a count of 0; that is not an error.
  ASSERT_EQ(QELRC_OK, QELFileRead(&f, buf, sizeof buf, &n));
  EXPECT_EQ(0u, n);
  // A target before the start of the file is refused.
  EXPECT_EQ(QELRC_INVALID_ARGUMENT, QELFileSeek(&f, -1, QELFILE_SEEK_SET, &pos));

  QELFileStatus st;
  ASSERT_EQ(QELRC_OK, QELFileGetStatus(&f, &st));
  EXPECT_EQ(6u, st.size);
  EXPECT_TRUE(S_ISREG(st.mode));
  EXPECT_EQ(0600u, st.mode & 0777);
  struct stat real;
  ASSERT_EQ(0, stat(p.c_str(), &real));
  // The time is in nanoseconds but has whole seconds only: the file system's fraction is dropped,
  // as the next check confirms.
  EXPECT_EQ(uint64_t(real.st_mtime) * 1000000000ull, st.mtime);
  EXPECT_EQ(0u, st.mtime % 1000000000ull);
  QELFileClose(&f);
}

TEST_F(QELFileTest, WriteToPipeWithoutReaderIsAnErrorNotASignal) {
  struct sigaction sa {
  }, old{};
  // With the default action a SIGPIPE would kill the test binary, so the signal cannot go
  // unnoticed because a parent had it ignored.
  sa.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &sa, &old);
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // Without a reader the write below fails with EPIPE.
  close(fds[0]);
  QELFile f{fds[1]};
  uint64_t n = 0;
  EXPECT_EQ(QELRC_FAILURE, QELFileWrite(&f, "x", 1, &n));  // EPIPE is outside the table
  QELFileClose(&f);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(FileOpenDeathTest, OpenWithoutModeRefusesCreate) {
  QELFile f;
  // This call takes no mode for a new file, so asking it to create one must end the process with a
  // message that names the flag. The death test runs it in a child.
  EXPECT_DEATH(QELFileOpen(&f, "/tmp/never", QELFILE_O_WRONLY | QELFILE_O_CREAT), "QELFILE_O_CREAT");
}

}  // namespace
