#include "backend/fault.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "logging/log.h"

// A static function and functions inside an anonymous namespace: none is in
// the dynamic symbol table, so their names must come from the program's own.
__attribute__((noinline)) static void hrmFaultTestRaise() {
  // The signal a stray pointer would bring, without the undefined behaviour
  // that the sanitizers would catch first.
  std::raise(SIGSEGV);
  asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
}

namespace backend {
namespace {

__attribute__((noinline)) void hrmFaultTestThrow() { throw Fault("Error creating Backend: invalid database"); }
__attribute__((noinline)) void hrmFaultTestSegfault() {
  hrmFaultTestRaise();
  asm volatile("" ::: "memory");
}

struct Outcome {
  int status = -1;
  std::string log;
  std::string reported;
};

// Runs `fault` in a child process with the handler installed as the entry
// point installs it, logging to a file.
Outcome runInChild(void (*fault)(), const std::string& crashReport = "/nonexistent/crash_report") {
  char logName[] = "/tmp/hrm-fault-log-XXXXXX";
  int logFd = mkstemp(logName);
  char reportName[] = "/tmp/hrm-fault-report-XXXXXX";
  int reportFd = mkstemp(reportName);
  pid_t pid = fork();
  if (pid == 0) {
    // The message for the user goes to standard error only, never to a dialog.
    setenv("HRM_UI", "web", 1);
    std::string logPath = logName;
    SetFaultPathsForTest(logPath, crashReport);
    InstallFaultHandler(FaultHooks{
        .beforeReport = [] { logging::CloseLogFile(); },
        .reopenLog =
            [logPath] {
              logging::SetLogFile(::open(logPath.c_str(), O_WRONLY | O_APPEND));
              return std::string();
            },
        .report = [reportFd](const std::string& text) { (void)!::write(reportFd, text.data(), text.size()); },
        .closeLog = [] { logging::CloseLogFile(); },
    });
    // Nothing up this stack may catch the fault, as in the entry point (the
    // test framework would).
    [fault]() noexcept { fault(); }();
    _exit(3);  // not reached: the handler ends the process
  }
  Outcome out;
  waitpid(pid, &out.status, 0);
  auto slurp = [](const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  out.log = slurp(logName);
  out.reported = slurp(reportName);
  close(logFd);
  close(reportFd);
  unlink(logName);
  unlink(reportName);
  return out;
}

TEST(FaultHandler, UncaughtExceptionIsLoggedWithTraceAndEndsWithStatusZero) {
  Outcome out = runInChild(hrmFaultTestThrow);
  ASSERT_TRUE(WIFEXITED(out.status));
  EXPECT_EQ(WEXITSTATUS(out.status), 0);
  EXPECT_NE(out.log.find("[ERROR] Error creating Backend: invalid database\n"), std::string::npos) << out.log;
  EXPECT_NE(out.log.find("backend::(anonymous namespace)::hrmFaultTestThrow()"), std::string::npos)
      << "the trace names the throwing function:\n"
      << out.log;
  EXPECT_EQ(out.reported, "Error creating Backend: invalid database");
}

TEST(FaultHandler, FatalSignalIsLoggedWithTraceAndEndsWithStatusZero) {
  Outcome out = runInChild(hrmFaultTestSegfault);
  ASSERT_TRUE(WIFEXITED(out.status));
  EXPECT_EQ(WEXITSTATUS(out.status), 0);
  EXPECT_NE(out.log.find("signal Segmentation fault"), std::string::npos) << out.log;
  EXPECT_NE(out.log.find("\n  hrmFaultTestRaise()"), std::string::npos) << out.log;
  EXPECT_NE(out.log.find("\n  backend::(anonymous namespace)::hrmFaultTestSegfault()"), std::string::npos) << out.log;
}

std::string slurpFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether the process is gone (or only a zombie no one has reaped yet).
bool ended(pid_t pid) {
  std::string stat = slurpFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
}

TEST(FaultHandler, AFatalSignalIsHandledWithoutAllocatingAndEndsTheMiners) {
  char dir[] = "/tmp/hrm-fault-probe-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/debug.log";
  const std::string crash = std::string(dir) + "/crash_report";
  const std::string command = std::string(HRM_FAULT_PROBE) + " " + log + " " + crash;
  std::FILE* probe = ::popen(command.c_str(), "r");
  ASSERT_NE(probe, nullptr);
  int miner = 0;
  ASSERT_EQ(std::fscanf(probe, "%d", &miner), 1);
  int status = ::pclose(probe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "42: the handler allocated";

  const std::string text = slurpFile(log);
  EXPECT_NE(text.find(" [ERROR] signal Segmentation fault\nstack of the start-up thread:\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\n  (anonymous namespace)::raiseWithTheAllocatorClosed() at "), std::string::npos) << text;
  // The usage event waits for the next start.
  EXPECT_EQ(slurpFile(crash), "signal Segmentation fault");

  bool gone = false;
  for (int i = 0; i < 3000 && !(gone = ended(miner)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone) << "the miner's group was not ended";
  if (!gone) ::kill(-miner, SIGKILL);
  std::filesystem::remove_all(dir);
}

TEST(FaultHandler, TheNextStartReportsACrashASignalLeft) {
  char name[] = "/tmp/hrm-fault-crash-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "signal Bus error", 16), 16);
  ::close(fd);
  Outcome out = runInChild(hrmFaultTestThrow, name);
  EXPECT_EQ(out.reported, "signal Bus errorError creating Backend: invalid database");
  EXPECT_FALSE(std::filesystem::exists(name)) << "reported once";
  ::unlink(name);
}

// Most of the program's threads are not the start-up thread: a fault on one
// of them is logged with that thread's stack and reported the same way, and
// the process ends with status 0, not with a signal that would dump its core.
TEST(FaultHandler, FaultsOnOtherThreadsAreHandledAlike) {
  Outcome thrown = runInChild([] { std::thread([] { hrmFaultTestThrow(); }).join(); });
  ASSERT_TRUE(WIFEXITED(thrown.status));
  EXPECT_EQ(WEXITSTATUS(thrown.status), 0);
  EXPECT_NE(thrown.log.find("[ERROR] Error creating Backend: invalid database\nstack of the faulting thread:\n"),
            std::string::npos)
      << thrown.log;
  EXPECT_NE(thrown.log.find("backend::(anonymous namespace)::hrmFaultTestThrow()"), std::string::npos) << thrown.log;
  EXPECT_EQ(thrown.reported, "Error creating Backend: invalid database");

  char name[] = "/tmp/hrm-fault-crash-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::unlink(name);
  Outcome signalled = runInChild([] { std::thread([] { hrmFaultTestSegfault(); }).join(); }, name);
  ASSERT_TRUE(WIFEXITED(signalled.status));
  EXPECT_EQ(WEXITSTATUS(signalled.status), 0);
  EXPECT_NE(signalled.log.find("signal Segmentation fault\nstack of the faulting thread:\n"), std::string::npos)
      << signalled.log;
  EXPECT_NE(signalled.log.find("\n  hrmFaultTestRaise()"), std::string::npos) << signalled.log;
  EXPECT_EQ(slurpFile(name), "signal Segmentation fault") << "left for the next start's usage event";
  ::unlink(name);
}

}  // namespace
}  // namespace backend
