#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/process_testing.h"

namespace platform {
namespace {

// Stops at end of output (0) or on an error (negative). The end comes only once every holder of
// the pipe's writing end has closed it. Call it before Wait: a child that fills the pipe blocks
// until someone reads, and would then never exit.
std::string readAll(Process& p) {
  std::string out;
  char buf[512];
  long n;
  while ((n = p.ReadOutput(buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

using platform::testing::BecomesDead;
using platform::testing::Dead;

TEST(Process, PassesEveryArgumentAsOneAndMergesOutput) {
  auto dir = std::filesystem::temp_directory_path();
  ProcessOptions options;
  options.program = "sh";
  // The "sh" after the script becomes $0, so "$@" starts at "a b". The empty argument, the quote
  // and the literal $HOME must arrive unchanged, which shows that no shell parses the list on the
  // way.
  options.args = {"-c", "for a in \"$@\"; do echo \"[$a]\"; done; pwd; echo oops >&2; exit 7", "sh", "a b", "",
                  "q\"uote", "$HOME"};
  options.workingDirectory = dir.string();
  options.captureOutput = true;
  auto p = StartProcess(options);
  ASSERT_TRUE(p) << p.error().text;
  std::string out = readAll(**p);
  EXPECT_EQ((*p)->Wait(), 7);
  EXPECT_EQ(out, "[a b]\n[]\n[q\"uote]\n[$HOME]\n" + std::filesystem::canonical(dir).string() + "\noops\n");
}

TEST(Process, MissingProgramAndBadDirectoryFailToStart) {
  ProcessOptions missing;
  missing.program = "no-such-program-hrm";
  EXPECT_FALSE(StartProcess(missing));
  ProcessOptions badDir;
  badDir.program = "true";
  badDir.workingDirectory = "/no/such/dir";
  // The directory is entered in the child after the fork, yet the error still surfaces here,
  // because the child reports its errno back before StartProcess returns.
  auto p = StartProcess(badDir);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().text.find("No such file"), std::string::npos) << p.error().text;
}

// A program named by a path relative to this process still starts after the
// child has changed into another working directory.
TEST(Process, ARelativeProgramPathIsTheCallersNotTheChilds) {
  auto root = std::filesystem::temp_directory_path() / ("hrm-relative-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "bin");
  std::filesystem::create_directories(root / "work");
  std::ofstream(root / "bin" / "tool") << "#!/bin/sh\npwd\n";
  std::filesystem::permissions(root / "bin" / "tool", std::filesystem::perms::owner_all);
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(root);
  ProcessOptions options;
  options.program = "bin/tool";
  options.workingDirectory = "work";
  options.captureOutput = true;
  auto out = RunAndCapture(options);
  std::filesystem::current_path(saved);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(*out, std::filesystem::weakly_canonical(root / "work").string() + "\n");
}

TEST(Process, RunAndCaptureReportsNonZeroExit) {
  ProcessOptions options;
  options.program = "sh";
  options.args = {"-c", "echo hi"};
  auto ok = RunAndCapture(options);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "hi\n");
  options.args = {"-c", "echo hi; exit 3"};
  EXPECT_FALSE(RunAndCapture(options));
}

TEST(Process, RunAndCaptureWithinEndsAProgramThatHangsOrFloods) {
  ProcessOptions hang;
  hang.program = "/bin/sleep";
  hang.args = {"600"};
  auto hung = RunAndCaptureWithin(hang, std::chrono::milliseconds(200), 1024);
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().text, "no answer within 200 ms");

  ProcessOptions flood;
  flood.program = "/usr/bin/yes";
  // The output never ends by itself, and the 60 s limit is far off, so the size limit of 64 * 1024
  // = 65536 bytes is what stops the run.
  auto flooded = RunAndCaptureWithin(flood, std::chrono::seconds(60), 64 * 1024);
  ASSERT_FALSE(flooded.has_value());
  EXPECT_EQ(flooded.error().text, "more than 65536 bytes of output");

  ProcessOptions quick;
  quick.program = "/bin/echo";
  quick.args = {"0, 00000000:01:00.0, GPU, 60, 40, 100"};
  EXPECT_EQ(RunAndCaptureWithin(quick, std::chrono::seconds(60), 1024).value_or(""),
            "0, 00000000:01:00.0, GPU, 60, 40, 100\n");
}

TEST(Process, ChildInheritsNoOtherDescriptors) {
  // As the instance lock's descriptor would be: opened without close-on-exec.
  int fd = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 can be open in the child in any case, so a lower number would look like a
  // leak.
  ASSERT_GE(fd, 3);
  ProcessOptions options;
  options.program = "sh";
  options.args = {"-c", "if [ -e /proc/self/fd/" + std::to_string(fd) + " ]; then echo leaked; else echo clean; fi"};
  auto out = RunAndCapture(options);
  ::close(fd);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "clean\n");
}

TEST(Process, KillEndsTheWholeGroup) {
  ProcessOptions options;
  options.program = "sh";
  options.args = {"-c", "sleep 300 & echo $!; wait"};
  options.captureOutput = true;
  auto p = StartProcess(options);
  ASSERT_TRUE(p);
  char buf[64] = {};
  // One byte less than the zeroed buffer, so the text stays terminated for atoi.
  long n = (*p)->ReadOutput(buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  int grandchild = std::atoi(buf);
  ASSERT_GT(grandchild, 0);
  (*p)->Kill();
  // A child ended by a signal reports 128 plus its number; SIGKILL is 9, so this is 137.
  EXPECT_EQ((*p)->Wait(), 128 + SIGKILL);
  EXPECT_TRUE(BecomesDead(grandchild));
}

TEST(Process, HelpersLeftBehindEndWithTheirProgram) {
  ProcessOptions options;
  options.program = "sh";
  // Without a wait the shell exits with 0 while sleep lives on and holds the output pipe open.
  // Reading to the end would therefore block, so the test reads once for the pid and leaves it to
  // Wait to end the group.
  options.args = {"-c", "sleep 300 & echo $!"};
  options.captureOutput = true;
  auto p = StartProcess(options);
  ASSERT_TRUE(p);
  char buf[64] = {};
  ASSERT_GT((*p)->ReadOutput(buf, sizeof buf - 1), 0);
  int grandchild = std::atoi(buf);
  EXPECT_EQ((*p)->Wait(), 0);
  EXPECT_TRUE(BecomesDead(grandchild));
}

TEST(Process, ChildDiesWhenItsParentIsKilled) {
  auto pidFile = std::filesystem::temp_directory_path() / ("hrm-pdeath-" + std::to_string(::getpid()));
  std::filesystem::remove(pidFile);
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The starting thread ends at once: the child must outlive it and die
    // only with the process.
    std::unique_ptr<Process> child;
    std::thread([&] {
      ProcessOptions options;
      options.program = "sleep";
      options.args = {"300"};
      auto p = StartProcess(options);
      if (p) child = std::move(*p);
    }).join();
    // _exit leaves the forked copy at once, without running the rest of the tests or the exit
    // handlers a second time.
    if (!child) ::_exit(1);
    std::ofstream(pidFile) << child->Pid();
    for (;;) ::pause();
  }
  int childPid = 0;
  // Up to 400 tries 25 ms apart, about 10 s. A file that is missing or still empty leaves childPid
  // at 0 and leads to another try.
  for (int i = 0; i < 400 && childPid == 0; ++i) {
    std::ifstream in(pidFile);
    if (!(in >> childPid)) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_GT(childPid, 0);
  // Time for a death signal tied to the starting thread to take effect; checked at once, a child
  // about to die could still look alive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(Dead(childPid)) << "ended with the thread that started it";
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  EXPECT_TRUE(BecomesDead(childPid));
  std::filesystem::remove(pidFile);
}

}  // namespace
}  // namespace platform
