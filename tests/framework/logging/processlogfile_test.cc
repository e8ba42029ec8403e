// The process log: line format, levels, file mode, refused planted files,
// stamps across clock steps and the single-instance rule.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/logging/processlogfile.h"
#include "tests/kit/loop.h"

namespace {

using logging::ProcessLogFile;

// Gives each test its own temporary directory. The logging calls are static and go to whichever
// ProcessLogFile object exists at the time, so a test controls logging by that object's scope.
// TearDown deletes just the names test.log and target. A test that leaves another name behind must
// unlink it too, since rmdir fails on a directory that is not empty.
struct LogFixture : ::testing::Test {
  std::string dir, path;
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/zel-log-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/test.log";
  }
  void TearDown() override {
    unlink(path.c_str());
    unlink((dir + "/target").c_str());
    rmdir(dir.c_str());
  }
  std::vector<std::string> Lines() {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Writes one line per level, most severe first. Each text starts with the lower-case letter of
  // its level, which lets LevelTable check that text and level stay paired.
  void WriteAll() {
    ProcessLogFile::Fatal("cat.Fatal", "f %d", 0);
    ProcessLogFile::Error("cat.Error", "e %d", 1);
    ProcessLogFile::Warning("cat.Warning", "w %d", 2);
    ProcessLogFile::Info("cat.Info", "i %d", 3);
    ProcessLogFile::Debug("cat.Debug", "d %d", 4);
    ProcessLogFile::DebugVerbose("cat.DebugVerbose", "v %d", 5);
  }
};

TEST_F(LogFixture, LevelTable) {
  struct Case {
    int level;
    const char* letters;
  } cases[] = {{-1, ""}, {0, "F"}, {1, "FE"}, {2, "FEW"}, {3, "FEWI"}, {5, "FEWIDV"}, {9, "FEWIDV"}};
  for (const Case& c : cases) {
    // The log appends, so lines of the previous case would otherwise be counted again.
    unlink(path.c_str());
    {
      // The inner scope ends this log before the next case builds another, as two may not exist at
      // once.
      ProcessLogFile log(path, c.level);
      WriteAll();
    }
    std::string letters;
    for (const std::string& l : Lines()) {
      static const std::regex line("^[0-9]+\\.[0-9]{9} ([FEWIDV]) [^ \\t]+\\t(.*)$");
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line)) << l;
      letters += m[1].str();
      // Looks the level letter up by position: W is at index 2, which gives w, the start of "w 2".
      EXPECT_EQ(std::string(1, "fewidv"[std::string("FEWIDV").find(m[1].str())]), m[2].str().substr(0, 1));
    }
    EXPECT_EQ(c.letters, letters) << "level " << c.level;
  }
}

TEST_F(LogFixture, StampCountsFromOpening) {
  ProcessLogFile log(path, 1);
  // 300000 microseconds is the 0.3 s lower bound below. The bound of 5 s leaves room for a slow
  // machine but still rules out a stamp counted from the epoch.
  usleep(300000);
  ProcessLogFile::Error("x.Y", "late");
  auto lines = Lines();
  ASSERT_EQ(1u, lines.size());
  double stamp = std::stod(lines[0]);
  EXPECT_GE(stamp, 0.3);
  EXPECT_LT(stamp, 5.0);
  EXPECT_EQ(" E x.Y\tlate", lines[0].substr(lines[0].find(' ')));
}

TEST_F(LogFixture, AppendsModeAndNoSymlink) {
  { std::ofstream(path) << "old line\n"; }
  chmod(path.c_str(), 0644);
  {
    ProcessLogFile log(path, 1);
    // A caller's text is an argument, never the format.
    ProcessLogFile::Error("x.Y", "%s", "100%s %n");
  }
  auto lines = Lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("old line", lines[0]);
  EXPECT_NE(std::string::npos, lines[1].find("\t100%s %n"));

  // With the old file gone the log has to create its own, so the mode checked next is the one it
  // gives a new file.
  unlink(path.c_str());
  {
    ProcessLogFile log(path, 1);
    ProcessLogFile::Error("x.Y", "new");
  }
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // A symlink in place of the log is not followed: nothing is written.
  unlink(path.c_str());
  std::string target = dir + "/target";
  { std::ofstream(target) << ""; }
  ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
  {
    ProcessLogFile log(path, 5);
    ProcessLogFile::Error("x.Y", "must not land");
  }
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_EQ(0, st.st_size);
}

TEST_F(LogFixture, ExistingLogIsNarrowedToItsOwner) {
  { std::ofstream(path) << "old line\n"; }
  chmod(path.c_str(), 0644);
  {
    ProcessLogFile log(path, 1);
    ProcessLogFile::Error("x.Y", "new");
  }
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // The mask 07777 takes in the set-id and sticky bits as well as the permissions.
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(2u, Lines().size());
}

TEST_F(LogFixture, PlantedFifoOrForeignFileIsRefusedAtOnce) {
  // The log then stays closed, as when the open fails.
  struct Case {
    const char* name;
    bool fifo;
  } cases[] = {{"FIFO", true}, {"file of another user", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fifo && geteuid() != 0) continue;  // needs chown
    unlink(path.c_str());
    if (c.fifo) {
      ASSERT_EQ(0, mkfifo(path.c_str(), 0666));
    } else {
      { std::ofstream(path) << "theirs\n"; }
      ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
    }
    alarm(10);  // a blocking open ends the test binary instead of hanging it
    {
      ProcessLogFile log(path, 5);
      EXPECT_FALSE(ProcessLogFile::ms_pLogFile->IsOpen());
      ProcessLogFile::Error("x.Y", "must not land");
    }
    alarm(0);
    // The FIFO is not read back, because opening it for reading would block without a writer.
    if (!c.fifo) {
      EXPECT_EQ(std::vector<std::string>{"theirs"}, Lines());
    }
  }
}

TEST_F(LogFixture, ClockSteppedBackStampsZero) {
  std::unique_ptr<kit::TestClock> ahead(new kit::TestClock);
  // The log opens at this advanced time, so after the reset the elapsed time would be about minus
  // 3600 s; the stamp is held at zero instead.
  ahead->Advance(3600ull * 1000000000ull);
  ProcessLogFile log(path, 1);
  ahead.reset();  // the clock goes back an hour
  ProcessLogFile::Error("x.Y", "after the step");
  auto lines = Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("0.000000000 E x.Y\tafter the step", lines[0]);
}

TEST_F(LogFixture, ClosedLogWritesNothing) {
  ProcessLogFile::Error("x.Y", "%s", "dropped");
  EXPECT_EQ(nullptr, ProcessLogFile::ms_pLogFile);
  ProcessLogFile log(dir + "/no/such/dir/x.log", 5);  // fopen fails: silent
  ProcessLogFile::Error("x.Y", "dropped too");
  EXPECT_FALSE(ProcessLogFile::ms_pLogFile->IsOpen());
}

TEST_F(LogFixture, SecondInstanceIsFatal) {
  ProcessLogFile log(path, 1);
  // The statement runs in a child process, so the death leaves this process and its first log
  // alone. The text is matched against the child's stderr.
  EXPECT_DEATH(ProcessLogFile second(path, 1), "!ms_pLogFile");
}

}  // namespace
