#include "platform/platform.h"

namespace platform {

std::optional<std::string> SysfsRoot() {
  if (auto root = GetEnv("HRM_SYSFS_ROOT"); root && !root->empty()) return root;
  return "/sys";
}

base::Result<std::string> QueryNvidiaSmi(std::chrono::milliseconds limit) {
  ProcessOptions options;
  options.program = "nvidia-smi";  // on PATH, where the driver package puts it
  options.args = NvidiaSmiArguments();
  return RunAndCaptureWithin(options, limit, 64 * 1024);
}

}  // namespace platform
