#include "backend/startup.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>

#include "logging/log.h"
#include "networks/networks.h"
#include "platform/platform.h"
#include "util/autostart.h"
#include "util/gpus.h"
#include "util/languages.h"
#include "util/versioncheck.h"

namespace backend {
namespace {

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "<name>.tmp", or "<name>.tmp-<pid>-<counter>" as the atomic writer names them.
bool isTemporaryName(std::string_view name) {
  // The length check spares a file named just ".tmp".
  if (name.size() > 4 && name.ends_with(".tmp")) return true;
  auto at = name.rfind(".tmp-");
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view rest = name.substr(at + 5);
  auto dash = rest.find('-');
  // "keyfile.hex.tmp-4242-0" leaves "4242-0", digits on both sides of the dash, and matches; "x"
  // has no dash and does not.
  return dash != std::string_view::npos && allDigits(rest.substr(0, dash)) && allDigits(rest.substr(dash + 1));
}

}  // namespace

void RemoveStaleTemporaryFiles(const std::string& directory) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A directory that cannot be opened or read further sets ec, which ends the loop quietly.
  for (fs::directory_iterator it(platform::PathFromUtf8(directory), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    const std::string name = platform::PathToUtf8(path.filename());
    if (!isTemporaryName(name)) continue;
    std::error_code kindError;
    // is_regular_file follows links, so links need their own check.
    if (!it->is_regular_file(kindError) || it->is_symlink(kindError)) continue;
    std::error_code removeError;
    // False without an error means the file was already gone.
    if (fs::remove(path, removeError)) {
      logging::Infof("Removed the leftover temporary file %s", name);
    } else if (removeError) {
      logging::Warnf("Could not remove the leftover temporary file %s: %s", name, removeError.message());
    }
  }
}

void ModuleStartup(const char* argv0, bool autoStart) {
  networks::SelectClosestNode();
  if (autoStart) util::InitAutoStart(util::ProgramPath(argv0 ? argv0 : ""));
  (void)util::KnownGPUs();
  util::StartReleaseFeed();
  (void)util::SupportedLanguages();
}

}  // namespace backend
