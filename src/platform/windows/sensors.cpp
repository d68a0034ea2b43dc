#include "platform/platform.h"

namespace platform {

// Windows has no sysfs; NVIDIA's tool is the only sensor source.
std::optional<std::string> SysfsRoot() { return std::nullopt; }

base::Result<std::string> QueryNvidiaSmi(std::chrono::milliseconds limit) {
  ProcessOptions options;
  // The driver installs it in System32 (older drivers in NVSMI under
  // Program Files); a name alone would also search the working folder.
  std::string system = GetEnv("SystemRoot").value_or("C:\\Windows");
  options.program = JoinPath(JoinPath(system, "System32"), "nvidia-smi.exe");
  options.args = NvidiaSmiArguments();
  auto output = RunAndCaptureWithin(options, limit, 64 * 1024);
  if (output) return output;
  if (auto programFiles = GetEnv("ProgramW6432")) {
    options.program = JoinPath(*programFiles, "NVIDIA Corporation\\NVSMI\\nvidia-smi.exe");
    return RunAndCaptureWithin(options, limit, 64 * 1024);
  }
  return output;
}

}  // namespace platform
