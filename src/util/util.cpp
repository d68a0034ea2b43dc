#include "util/util.h"

#include "logging/log.h"
#include "platform/platform.h"

namespace util {

std::string DataDirectory() {
  if (auto root = platform::UserDataRoot()) return platform::JoinPath(*root, "tessle-hrm");
  return "tessle-hrm";
}

std::string DataPath(const std::string& name) { return platform::JoinPath(DataDirectory(), name); }

void OpenBrowser(const std::string& url) {
  if (auto status = platform::OpenUrl(url); !status) logging::Error(status.error());
}

}  // namespace util
