// The built program under a private Xvfb: the closing line, run files and
// their modes, descriptor hygiene, the X connection's end.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/xvfb.h"

namespace {

// Runs the built server program as a child process and checks what it leaves behind: output, exit
// status, the files in a temporary log folder and the descriptors it holds. Tests that signal the
// child, kill its X server or read its descriptors first call WaitInLoop, which polls /proc until
// set-up is over; acting earlier would race with start-up. Log and metrics names contain the
// child's process id, so LogName needs a child that already exists. TempDir is declared before the
// child in each test, so the folder is removed after the child object has gone.
const char* kServer = ZELSERVER_XDAMAGE;

// A fresh folder per test, removed with its contents by the destructor. It handles a flat folder:
// unlink does not remove subfolders, and rmdir succeeds only once the folder is empty.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zel-entry-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    // The names are collected before the first unlink, so the folder is not changed while it is
    // being read. For a symlink, unlink removes the link and leaves its target.
    std::vector<std::string> names = List();
    for (const std::string& n : names) unlink((path + "/" + n).c_str());
    rmdir(path.c_str());
  }
  std::vector<std::string> List() const {
    std::vector<std::string> out;
    DIR* d = opendir(path.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    return out;
  }
  std::string File(const std::string& name) const { return path + "/" + name; }
};

// A file that cannot be opened gives an empty string, the same as an empty file; where the
// difference matters, check with Mode, lstat or access.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned Mode(const std::string& path) {
  struct stat st;
  // lstat reports on a symlink itself instead of its target. The failure value has bits outside
  // 07777, so it can never equal a real mode and a missing file fails a comparison with 0600.
  if (lstat(path.c_str(), &st) != 0) return 0xFFFFFFFFu;
  return st.st_mode & 07777;
}

// Reads the links in /proc/<pid>/fd. The result and fds grow together, so index i in both is the
// same descriptor, provided fds starts empty. A process that has gone gives an empty list.
std::vector<std::string> FdTargets(pid_t pid, std::vector<int>* fds = nullptr) {
  std::vector<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t len = readlink((dir + "/" + n).c_str(), buf, sizeof buf - 1);
    // A descriptor can be closed between the listing and this call; it is then left out of both
    // lists.
    if (len < 0) continue;
    out.push_back(std::string(buf, size_t(len)));
    if (fds) fds->push_back(atoi(n.c_str()));
  }
  closedir(d);
  return out;
}

// Waits until the server holds a socket (its X connection).
bool WaitConnected(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // The kernel shows a socket as "socket:[inode]", so a prefix test is enough.
    for (const std::string& t : FdTargets(pid))
      if (t.rfind("socket:", 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The X connection exists once the socket does, but its set-up is only done
// when the program waits in its loop (pselect6 is system call 270 on x86-64).
bool WaitInLoop(pid_t pid) {
  // Each of the two waits has its own limit of 20 seconds, so this can take up to 40 before it
  // returns false.
  if (!WaitConnected(pid)) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in("/proc/" + std::to_string(long(pid)) + "/syscall");
    long nr = -1;
    // The file starts with the system call number only while the process is blocked. For a running
    // process it holds the word "running", the read fails, and the next pass tries again.
    if (in >> nr && nr == 270) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Process 4321 with suffix ".log" gives "zelserver-xdamage-4321.log".
std::string LogName(pid_t pid, const char* suffix) { return "zelserver-xdamage-" + std::to_string(long(pid)) + suffix; }

// Describes a whole line without its newline, which Lines has already removed.
const std::regex kMetricsLine("[0-9]{18,20}\t(open|close)\t0");

// A final newline adds no empty entry: "a\nb\n" and "a\nb" both give two lines. Blank lines in
// between do count.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) out.push_back(l);
  return out;
}

TEST(EntryTest, UnsupportedXServerPrintsTheLineAndCreatesNothing) {
  TempDir dir;
  // The folder and the metrics option are given on purpose: the empty listing below then shows
  // that the refusal leaves no run files even when they were asked for.
  kit::Child child(kServer, {"-l", dir.path, "--log-metrics", "-x", "foo"});
  ASSERT_TRUE(child.Wait(20000));
  EXPECT_EQ(0, child.ExitStatus());
  EXPECT_EQ("Unsupported xserver. Supported servers are 'xvfb' and 'xdummy'.\n", child.Output());
  EXPECT_TRUE(dir.List().empty());
}

TEST(EntryTest, NoDisplayEndsWithUnexpectedExceptionAndCleansUp) {
  TempDir dir;
  kit::Child child(kServer, {"-l", dir.path, "--log-metrics"}, {{"DISPLAY", ":65000"}});
  ASSERT_TRUE(child.Wait(20000));
  EXPECT_EQ(0, child.ExitStatus());
  EXPECT_EQ("Unexpected exception\n", child.Output());
  // Nothing was logged: the log is gone; the metrics file keeps open and close.
  std::vector<std::string> files = dir.List();
  // This must stop the test on failure, since files[0] is read next. A count of one also proves
  // that the log is absent.
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(LogName(child.Pid(), ".metrics"), files[0]);
  EXPECT_EQ(0600u, Mode(dir.File(files[0])));
  std::vector<std::string> lines = Lines(Slurp(dir.File(files[0])));
  ASSERT_EQ(2u, lines.size());
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, kMetricsLine)) << l;
  EXPECT_NE(std::string::npos, lines[0].find("\topen\t"));
  EXPECT_NE(std::string::npos, lines[1].find("\tclose\t"));
}

TEST(EntryTest, XServerGoneLogsFatalAndClosesMetrics) {
  kit::Xvfb x(64, 64);
  ASSERT_TRUE(x.Running());
  TempDir dir;
  kit::Child child(kServer, {"-l", dir.path, "--log-metrics", "-p", "0"}, {{"DISPLAY", x.Name().c_str()}});
  ASSERT_TRUE(WaitInLoop(child.Pid()));
  // The server is killed only after the program has reached its loop, so the lost connection is
  // met there and not during set-up.
  x.Kill();
  ASSERT_TRUE(child.Wait(20000));
  std::string log = Slurp(dir.File(LogName(child.Pid(), ".log")));
  std::vector<std::string> lines = Lines(log);
  // Exactly one line is expected, so a second report of the same lost connection would fail here
  // too.
  ASSERT_EQ(1u, lines.size()) << log;
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("[0-9]+\\.[0-9]{9} F zelutils\\.server\\.xdamage\\.IOErrorHandler\tConnection to X "
                           "Server exited")))
      << lines[0];
  EXPECT_EQ(0600u, Mode(dir.File(LogName(child.Pid(), ".log"))));
  std::string metricsPath = dir.File(LogName(child.Pid(), ".metrics"));
  EXPECT_EQ(0600u, Mode(metricsPath));
  std::vector<std::string> metrics = Lines(Slurp(metricsPath));
  ASSERT_EQ(2u, metrics.size());
  EXPECT_TRUE(std::regex_match(metrics[1], kMetricsLine));
  EXPECT_NE(std::string::npos, metrics[1].find("\tclose\t"));
}

TEST(EntryTest, StopSignalRunsTheTeardownOfANormalEnd) {
  kit::Xvfb x(64, 64);
  ASSERT_TRUE(x.Running());
  struct SignalCase {
    int sig;
    const char* level;
    const char* logged;  // the log's one line, or null: no log left behind
  };
  // The level decides what is left: at "1" the log file must be gone, at "3" it must end with the
  // shutdown line. The 15 in that line is the number of SIGTERM.
  const SignalCase cases[] = {
      {SIGTERM, "1", nullptr},
      {SIGINT, "1", nullptr},
      {SIGTERM, "3", "I zelutils\\.server\\.xdamage\tSignal 15 received: shutting down"},
  };
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.sig) + " at level " + c.level);
    TempDir dir;
    kit::Child child(kServer, {"-l", dir.path, "--log-metrics", "-L", c.level, "-p", "0"},
                     {{"DISPLAY", x.Name().c_str()}, {"ZELXSERVER_LOG_LEVEL", nullptr}});
    ASSERT_TRUE(WaitInLoop(child.Pid()));
    child.Kill(c.sig);
    ASSERT_TRUE(child.Wait(20000));
    // Together with status 0 this shows that the program caught the signal and ended by itself;
    // the default action of either signal would have killed it.
    EXPECT_FALSE(child.Signalled());
    EXPECT_EQ(0, child.ExitStatus());
    EXPECT_EQ("", child.Output());
    std::vector<std::string> metrics = Lines(Slurp(dir.File(LogName(child.Pid(), ".metrics"))));
    ASSERT_EQ(2u, metrics.size());
    EXPECT_NE(std::string::npos, metrics[0].find("\topen\t"));
    EXPECT_NE(std::string::npos, metrics[1].find("\tclose\t"));
    const std::string logPath = dir.File(LogName(child.Pid(), ".log"));
    if (!c.logged) {
      EXPECT_NE(0, access(logPath.c_str(), F_OK)) << "an empty log stays behind";
      continue;
    }
    // The last line: the session server logs its start before it.
    std::vector<std::string> lines = Lines(Slurp(logPath));
    // back() on an empty vector is undefined, so the test stops here if there is no line.
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(std::string("[0-9]+\\.[0-9]{9} ") + c.logged)))
        << lines.back();
  }
}

TEST(EntryTest, CloseFdsKeepsOnlyStdioAndItsOwnAndNeverFollowsLinks) {
  kit::Xvfb x(64, 64);
  ASSERT_TRUE(x.Running());
  TempDir dir;
  // A descriptor the launcher leaked, and a symlink planted at the stdout name.
  int leaked[2];
  // pipe() sets no close-on-exec flag, so both ends are inherited by the child.
  ASSERT_EQ(0, pipe(leaked));
  char link[PATH_MAX];
  ssize_t linkLength = readlink(("/proc/self/fd/" + std::to_string(leaked[0])).c_str(), link, sizeof link - 1);
  ASSERT_GT(linkLength, 0);
  // Both ends of a pipe show the same "pipe:[inode]" text, so this one string identifies either
  // leaked descriptor.
  const std::string leakedTarget(link, size_t(linkLength));
  std::string victim = dir.File("victim");
  { std::ofstream(victim) << "keep"; }
  ASSERT_EQ(0, symlink(victim.c_str(), dir.File("zelxserver_out.log").c_str()));
  kit::Child child(kServer, {"-l", dir.path, "--closefds", "--log-metrics", "-p", "0"},
                   {{"DISPLAY", x.Name().c_str()}});
  // The launcher's copies are closed only after the child was created; closed earlier, there would
  // be nothing to inherit.
  close(leaked[0]);
  close(leaked[1]);
  ASSERT_TRUE(WaitInLoop(child.Pid()));
  std::vector<int> fds;
  std::vector<std::string> targets = FdTargets(child.Pid(), &fds);
  std::string logPath = dir.File(LogName(child.Pid(), ".log"));
  std::string metricsPath = dir.File(LogName(child.Pid(), ".metrics"));
  std::set<std::string> pipes;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i] == 1) {
      EXPECT_EQ("/dev/null", targets[i]) << "stdout must not follow the planted link";
    } else if (fds[i] == 2) {
      EXPECT_EQ(dir.File("zelxserver_err.log"), targets[i]);
    } else if (fds[i] > 2) {
      // Its own pipe is the event that the stop signals set.
      bool pipe = targets[i].rfind("pipe:", 0) == 0;
      // A set, because the two ends of one pipe have equal targets and count once. The limit of
      // one below therefore allows one pipe with both ends open.
      if (pipe) pipes.insert(targets[i]);
      bool own = targets[i].rfind("socket:", 0) == 0 || targets[i] == logPath || targets[i] == metricsPath || pipe;
      EXPECT_TRUE(own) << "descriptor " << fds[i] << " -> " << targets[i];
      // The test above accepts a pipe of whatever origin, so the leaked one has to be ruled out by
      // its inode.
      EXPECT_NE(leakedTarget, targets[i]) << "descriptor " << fds[i] << " leaked from the launcher";
    }
  }
  EXPECT_LE(pipes.size(), 1u);
  // Proves that nothing was written through the planted link, whatever descriptor 1 shows now.
  EXPECT_EQ("keep", Slurp(victim));
  EXPECT_EQ(0600u, Mode(dir.File("zelxserver_err.log")));
  child.Kill(SIGKILL);
  child.Wait(20000);
}

TEST(EntryTest, PlantedRunFilesAreRefusedAtOnceAndLeftAsTheyWere) {
  // A FIFO would hold the program in its open for ever; a file of another
  // user would receive what it writes. The shell plants them at the names of
  // the process it then becomes (exec keeps the process id).
  struct PlantCase {
    const char* name;
    const char* fifo;     // run file planted as a FIFO
    const char* foreign;  // run file planted as another user's file, empty or holding "theirs"
    bool foreignEmpty;
    std::vector<std::string> options;
  };
  const PlantCase cases[] = {
      {"FIFO log, foreign metrics", ".log", ".metrics", false, {"--log-metrics"}},
      {"foreign empty log, FIFO metrics", ".metrics", ".log", true, {"--log-metrics"}},
      {"FIFO stdout, foreign stderr", "zelxserver_out.log", "zelxserver_err.log", false, {"--kdq"}},
      {"foreign empty stdout, FIFO stderr", "zelxserver_err.log", "zelxserver_out.log", true, {"--kdq"}},
  };
  // chown to another user needs root, so without it the test is skipped before anything is
  // planted.
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
  for (const PlantCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The shell replaces $$ with its own process id. So ".log" becomes "zelserver-xdamage-$$.log"
    // in the script, and the path lambda below finds the same file through child.Pid().
    auto name = [](const char* which) { return std::string(which[0] == '.' ? "zelserver-xdamage-$$" : "") + which; };
    // The steps are joined with &&, so a failed one keeps the program from starting and gives a
    // non-zero status. ": >" makes an empty file, echo one holding "theirs" and a newline.
    std::string script = "cd \"$1\" && mkfifo " + name(c.fifo) + " && " + (c.foreignEmpty ? ": >" : "echo theirs >") +
                         name(c.foreign) + " && chown 65534:65534 " + name(c.foreign) + " && shift && exec \"$@\"";
    // After the script, "sh" becomes $0 and the folder $1; shift drops the folder, leaving the
    // server and its options as "$@" for exec.
    std::vector<std::string> args = {"-c", script, "sh", dir.path, kServer, "-l", dir.path};
    args.insert(args.end(), c.options.begin(), c.options.end());
    kit::Child child("/bin/sh", args, {{"DISPLAY", ":65000"}});
    ASSERT_TRUE(child.Wait(10000)) << "the program hangs on a planted run file";
    EXPECT_EQ(0, child.ExitStatus());
    auto path = [&](const char* which) {
      return dir.File(which[0] == '.' ? LogName(child.Pid(), which) : std::string(which));
    };
    struct stat st;
    // lstat does not open the FIFO; opening it for reading would block this test as well.
    ASSERT_EQ(0, lstat(path(c.fifo).c_str(), &st)) << "the FIFO was removed";
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(0, lstat(path(c.foreign).c_str(), &st)) << "the other user's file was removed";
    EXPECT_EQ(65534u, st.st_uid);
    EXPECT_EQ(c.foreignEmpty ? "" : "theirs\n", Slurp(path(c.foreign)));
  }
}

TEST(EntryTest, CloseFdsRedirectsStdoutIntoTheLogFolder) {
  TempDir dir;
  // With --kdq the closing line lands in zelxserver_out.log, so the output inherited from the test
  // must stay empty.
  kit::Child child(kServer, {"-l", dir.path, "--kdq"}, {{"DISPLAY", ":65000"}});
  ASSERT_TRUE(child.Wait(20000));
  EXPECT_EQ(0, child.ExitStatus());
  EXPECT_EQ("", child.Output());
  EXPECT_EQ("Unexpected exception\n", Slurp(dir.File("zelxserver_out.log")));
  EXPECT_EQ(0600u, Mode(dir.File("zelxserver_out.log")));
  EXPECT_EQ(0600u, Mode(dir.File("zelxserver_err.log")));
}

}  // namespace
