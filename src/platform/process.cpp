// The parts of running a program that need nothing of the system beyond
// StartProcess and Process.

#include "platform/platform.h"

namespace platform {

util::Result<std::string> RunAndCapture(const ProcessOptions& options) {
  ProcessOptions capture = options;
  capture.captureOutput = true;
  auto process = StartProcess(capture);
  if (!process) return std::unexpected(process.error());
  std::string output;
  char buffer[4096];
  long n;
  while ((n = (*process)->ReadOutput(buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  int status = (*process)->Wait();
  if (status != 0) return util::Fail("exit status " + std::to_string(status));
  return output;
}

}  // namespace platform
