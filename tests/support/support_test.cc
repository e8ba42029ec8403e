// The test kit's own child processes and X servers: exit statuses, what the
// child inherits, deadlines, and X servers that answer real X clients.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/xdummysuite.h"
#include "tests/support/xvfb.h"

namespace {

// Matches may overlap, as the search resumes one character after the last hit: "aa" is found twice
// in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The script that signals itself has no exit status, so -1 is expected together with the signalled
// flag.
TEST(Process, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    int exitStatus;
    bool signalled;
  } cases[] = {
      {"exit 0", 0, false},
      {"exit 3", 3, false},
      {"kill -TERM $$", -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    kit::Process p;
    ASSERT_TRUE(p.Start({"/bin/sh", {"-c", c.script}}));
    ASSERT_TRUE(p.Wait(5000));
    EXPECT_FALSE(p.Running());
    EXPECT_EQ(c.exitStatus, p.ExitStatus());
    EXPECT_EQ(c.signalled, p.Signalled());
  }
}

// The path with a slash goes straight to execve and the bare name through the PATH search. Start
// has reaped the child by the time it returns false, so 127 can be read without a Wait.
TEST(Process, ProgramThatCannotRunFailsToStart) {
  kit::Process p;
  EXPECT_FALSE(p.Start({"/nonexistent/program", {}}));
  EXPECT_EQ(127, p.ExitStatus());
  EXPECT_FALSE(p.Start({"no-such-program-on-the-path", {}}));
}

TEST(Process, ChildSeesItsEnvironmentAndKeptDescriptors) {
  kit::ScopedEnv removed("KIT_REMOVED", "present");
  int out[2], kept[2];
  ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
  ASSERT_EQ(0, pipe2(kept, O_CLOEXEC));
  // The shell form ${KIT_REMOVED-unset} yields "unset" only for a variable that is absent, not for
  // an empty one, so it proves the removal.
  kit::SpawnSpec spec{
      "/bin/sh",
      {"-c", "printf '%s,%s' \"$KIT_SET\" \"${KIT_REMOVED-unset}\"; printf kept >&" + std::to_string(kept[1])},
      {{"KIT_SET", "value"}, {"KIT_REMOVED", nullptr}}};
  spec.stdoutFd = out[1];
  spec.keep = {kept[1]};
  kit::Process p;
  ASSERT_TRUE(p.Start(spec));
  // With the test's own write ends closed, a child that wrote nothing makes the reads below return
  // 0 instead of blocking.
  close(out[1]);
  close(kept[1]);
  ASSERT_TRUE(p.Wait(5000));
  EXPECT_EQ(0, p.ExitStatus());
  for (auto c : {std::make_pair(out[0], "value,unset"), std::make_pair(kept[0], "kept")}) {
    char buf[32] = {};
    EXPECT_GT(read(c.first, buf, sizeof buf - 1), 0);
    EXPECT_STREQ(c.second, buf);
    close(c.first);
  }
}

TEST(Process, WaitEndsAtItsDeadlineAndTheOwnerKillsTheChild) {
  pid_t pid;
  {
    kit::Process p;
    ASSERT_TRUE(p.Start({"/bin/sleep", {"30"}}));
    pid = p.Pid();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.Wait(100));
    // The two-second bound is loose enough for a busy machine yet far below the child's 30-second
    // sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(p.Running());
  }
  // Signal 0 only probes for the pid. An unreaped zombie would still be found, so the failure
  // shows that the destructor reaped the child as well as killing it.
  EXPECT_EQ(-1, kill(pid, 0));
}

TEST(Process, ChildDiesWithTheBinaryThatStartedIt) {
  // A forked stand-in for the test binary starts a long child, reports its
  // pid and is then killed as a time limit would kill it.
  int report[2];
  ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
  pid_t binary = fork();
  if (binary == 0) {
    kit::Process p;
    if (p.Start({"/bin/sleep", {"30"}})) {
      pid_t child = p.Pid();
      ssize_t ignored = write(report[1], &child, sizeof child);
      (void)ignored;
    }
    pause();
    _exit(0);
  }
  close(report[1]);
  pid_t child = -1;
  ASSERT_EQ(ssize_t(sizeof child), read(report[0], &child, sizeof child));
  close(report[0]);
  kill(binary, SIGKILL);
  waitpid(binary, nullptr, 0);
  // The orphan is reaped by init once killed; until then kill(0) may still see it.
  bool gone = false;
  // Up to 200 probes 10 ms apart give the orphan about two seconds to disappear.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = kill(child, 0) != 0;
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone);
}

TEST(Xvfb, StartsAtTheAskedSize) {
  kit::Xvfb x(320, 200);
  ASSERT_TRUE(x.Running());
  EXPECT_NE(std::string::npos,
            kit::ShellOutput("DISPLAY=" + x.Name() + " xdpyinfo").find("dimensions:    320x200 pixels"));
}

class Xdummy : public kit::XdummySuite {};

TEST_F(Xdummy, HasSixteenOutputsOneConnected) {
  std::string outputs = kit::ShellOutput("xrandr");
  EXPECT_EQ(16u, Count(outputs, "DUMMY")) << outputs;
  // The leading space matters: "disconnected" contains "connected" but not " connected", so only
  // the connected output counts.
  EXPECT_EQ(1u, Count(outputs, " connected")) << outputs;
  EXPECT_NE(std::string::npos, outputs.find("DUMMY0 connected"));
}

TEST_F(Xdummy, ScreenGrowsToTheVirtualSize) {
  kit::ShellOutput("xrandr --fb 4096x2160");
  EXPECT_NE(std::string::npos, kit::ShellOutput("xrandr").find("current 4096 x 2160")) << kit::ShellOutput("xrandr");
  // The server is shared by the suite, so the starting size is put back for the cases that follow.
  kit::ShellOutput("xrandr --fb 2048x1536");
}

TEST_F(Xdummy, TwoServersRunSideBySide) {
  kit::Xdummy second;
  ASSERT_TRUE(second.Running()) << second.StartFailure();
  EXPECT_NE(Server().Name(), second.Name());
  // Each command names its display explicitly, overriding the DISPLAY that the suite has set to
  // the shared server.
  for (const std::string& name : {Server().Name(), second.Name()}) {
    SCOPED_TRACE(name);
    EXPECT_NE(std::string::npos, kit::ShellOutput("DISPLAY=" + name + " xrandr").find("DUMMY0 connected"));
  }
}

}  // namespace
