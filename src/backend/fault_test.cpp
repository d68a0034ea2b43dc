#include "backend/fault.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "logging/log.h"

// Outside any anonymous namespace, so that the trace can name them.
__attribute__((noinline)) void hrmFaultTestThrow() { throw backend::Fault("Error creating Backend: invalid database"); }
__attribute__((noinline)) void hrmFaultTestSegfault() {
  // The signal a stray pointer would bring, without the undefined behaviour
  // that the sanitizers would catch first.
  std::raise(SIGSEGV);
  asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
}

namespace backend {
namespace {

struct Outcome {
  int status = -1;
  std::string log;
  std::string reported;
};

// Runs `fault` in a child process with the handler installed as the entry
// point installs it, logging to a file.
Outcome runInChild(void (*fault)()) {
  char logName[] = "/tmp/hrm-fault-log-XXXXXX";
  int logFd = mkstemp(logName);
  char reportName[] = "/tmp/hrm-fault-report-XXXXXX";
  int reportFd = mkstemp(reportName);
  pid_t pid = fork();
  if (pid == 0) {
    std::string logPath = logName;
    InstallFaultHandler(FaultHooks{
        .beforeReport = [] { logging::CloseLogFile(); },
        .reopenLog = [logPath] { logging::SetLogFile(::open(logPath.c_str(), O_WRONLY | O_APPEND)); },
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
  EXPECT_NE(out.log.find("hrmFaultTestThrow"), std::string::npos) << "the trace names the throwing function:\n"
                                                                   << out.log;
  EXPECT_EQ(out.reported, "Error creating Backend: invalid database");
}

TEST(FaultHandler, FatalSignalIsLoggedWithTraceAndEndsWithStatusZero) {
  Outcome out = runInChild(hrmFaultTestSegfault);
  ASSERT_TRUE(WIFEXITED(out.status));
  EXPECT_EQ(WEXITSTATUS(out.status), 0);
  EXPECT_NE(out.log.find("signal Segmentation fault"), std::string::npos) << out.log;
  EXPECT_NE(out.log.find("hrmFaultTestSegfault"), std::string::npos) << out.log;
}

TEST(FaultHandler, FaultsOnOtherThreadsEndTheProcess) {
  Outcome out = runInChild([] { std::thread([] { hrmFaultTestThrow(); }).join(); });
  EXPECT_TRUE(WIFSIGNALED(out.status)) << "not caught by the start-up thread's handler";
  EXPECT_EQ(out.log, "");
}

}  // namespace
}  // namespace backend
