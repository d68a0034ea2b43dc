// The Windows fault handler, under wine or on Windows: a copy of this test
// program crashes with the handler installed as the entry point installs it.

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "backend/fault.h"
#include "logging/log.h"
#include "platform/platform.h"
#include "platform/test_support.h"

// Outside any anonymous namespace, so that the trace can name them.
__attribute__((noinline)) void hrmFaultTestThrow() { throw backend::Fault("Error creating Backend: invalid database"); }
__attribute__((noinline)) void hrmFaultTestAccessViolation() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
}

namespace backend {
namespace {

const char kChildVariable[] = "HRM_FAULT_CHILD";

// In the copy: installs the handler and commits the fault it is told to.
TEST(FaultWindows, Child) {
  auto kind = platform::GetEnv(kChildVariable);
  if (!kind || kind->empty()) GTEST_SKIP() << "run by the other tests";
  std::string logPath = *platform::GetEnv("HRM_FAULT_LOG");
  InstallFaultHandler(FaultHooks{
      .beforeReport = [] { logging::CloseLogFile(); },
      .reopenLog =
          [logPath] {
            logging::SetLogFile(platform::OpenFile(logPath, O_WRONLY | O_CREAT | O_APPEND));
            return std::string();
          },
      .report = [](const std::string&) {},
      .closeLog = [] { logging::CloseLogFile(); },
  });
  void (*fault)() = *kind == "throw" ? hrmFaultTestThrow : hrmFaultTestAccessViolation;
  [fault]() noexcept { fault(); }();
  std::_Exit(3);  // not reached: the handler ends the process
}

struct Outcome {
  int status = -1;
  std::string log;
};

Outcome runChild(const std::string& kind) {
  auto dir = platform::testing::MakeTempDir("hrm-fault-");
  std::string logPath = platform::PathToUtf8(dir / "debug.log");
  platform::testing::SetEnv(kChildVariable, kind);
  platform::testing::SetEnv("HRM_FAULT_LOG", logPath);
  platform::ProcessOptions options;
  options.program = platform::ExecutablePath();
  options.args = {"--gtest_filter=FaultWindows.Child"};
  options.captureOutput = true;
  auto child = platform::StartProcess(options);
  platform::testing::SetEnv(kChildVariable, "");
  Outcome out;
  if (!child) return out;
  char buffer[4096];
  while ((*child)->ReadOutput(buffer, sizeof buffer) > 0) {
  }
  out.status = (*child)->Wait();
  std::ifstream in(platform::PathFromUtf8(logPath), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  out.log = s.str();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return out;
}

TEST(FaultWindows, AnAccessViolationIsLoggedWithTheFunctionsAndEndsCleanly) {
  Outcome out = runChild("access");
  EXPECT_EQ(out.status, 0);
  EXPECT_NE(out.log.find("signal access violation"), std::string::npos) << out.log;
  EXPECT_NE(out.log.find("stack of the start-up thread:"), std::string::npos) << out.log;
  EXPECT_NE(out.log.find("hrmFaultTestAccessViolation()"), std::string::npos) << out.log;
}

TEST(FaultWindows, AnUncaughtExceptionIsLoggedWithItsText) {
  Outcome out = runChild("throw");
  EXPECT_EQ(out.status, 0);
  EXPECT_NE(out.log.find("Error creating Backend: invalid database"), std::string::npos) << out.log;
  EXPECT_NE(out.log.find("stack of the start-up thread:"), std::string::npos) << out.log;
}

}  // namespace
}  // namespace backend
