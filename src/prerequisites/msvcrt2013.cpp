#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "logging/log.h"
#include "platform/platform.h"
#include "prerequisites/prerequisites.h"
#include "util/channel.h"
#include "util/digest.h"
#include "util/endpoints.h"
#include "util/http.h"
#include "util/util.h"

namespace prerequisites {

bool vcrt2013Installed(const std::string& pathVariable) {
  std::size_t start = 0;
  // Walks the pieces between semicolons. For "a;;b" the pieces start at 0, 2 and 3 and give "a",
  // "" and "b", so the current directory is tried second. An empty variable still makes one pass,
  // with the current directory.
  for (;;) {
    auto end = pathVariable.find(';', start);
    std::string dir = pathVariable.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::filesystem::path candidate = platform::PathFromUtf8(dir.empty() ? "." : dir) / "MSVCR120.dll";
    std::error_code ec;
    auto st = std::filesystem::status(candidate, ec);
    // Only a plain "not there" counts as absent; anything undecidable is
    // taken as present rather than reinstalling over it.
    if (std::filesystem::exists(st)) return true;
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  logging::Infof("Visual C++ Redistributable is not found\n");
  return false;
}

std::string vcrt2013DownloadPath() {
  std::string dir = util::DataPath("prerequisites");
  const std::filesystem::path folder = platform::PathFromUtf8(dir);
  std::error_code ec;
  // True only when the folder is new, so the mode of an existing one is left alone. Errors are
  // dropped here; a folder that could not be made shows up when the installer file is opened for
  // writing.
  if (std::filesystem::create_directory(folder, ec)) {
    std::filesystem::permissions(folder, std::filesystem::perms(0755), std::filesystem::perm_options::replace, ec);
  }
  return platform::JoinPath(dir, "vcredist_x64.exe");
}

util::Status downloadVCRT2013(const std::string& path) {
  // Opening with "w" empties an installer left by an earlier run, so old bytes cannot trail a
  // shorter download.
  std::FILE* file = platform::OpenStdioFile(path, "w+b");
  if (file == nullptr) return util::Fail("open " + path + ": " + std::strerror(errno));
  auto result = util::DownloadToFd(util::Endpoint(util::endpoint::kRuntimeInstaller), fileno(file));
  // Closed on success and failure alike, and before the digest check opens the same path.
  std::fclose(file);
  return result;
}

util::Status checkVCRT2013Hash(const std::string& path, const std::string& expectedSha256) {
  auto sum = util::ShaSum(path);
  if (!sum) return std::unexpected(sum.error());
  auto expected = util::ParseHexDigest(expectedSha256);
  // An expected digest that cannot be parsed is reported as a mismatch too, so a malformed setting
  // blocks the installer.
  if (!expected || *expected != *sum) return util::Fail("Hash of downloaded VCRT runtime installer does not match");
  return util::Ok();
}

util::Status installVCRT2013(util::Channel* announce, const RuntimeSteps& steps) {
  if (steps.installed()) return util::Ok();
  if (announce != nullptr) announce->Send(true);
  // From here on there is no early return: each later step is skipped once result holds an error,
  // so the closing false is sent on every path that follows the true.
  util::Status result = steps.download(steps.installerPath);
  if (result) result = checkVCRT2013Hash(steps.installerPath, steps.expectedSha256);
  // Never run an installer that is not the one we expect.
  if (result) result = steps.runInstaller(steps.installerPath);
  if (announce != nullptr) announce->Send(false);
  return result;
}

util::Status runVCRT2013Installer(const std::string& path) {
  platform::ProcessOptions options;
  options.program = path;
  options.args = {"/q", "/norestart"};
  // The installer must finish even if we are closed meanwhile.
  options.dieWithParent = false;
  auto process = platform::StartProcess(options);
  if (!process) return std::unexpected(process.error());
  int status = (*process)->Wait();
  // Installed, but files in use are replaced only when Windows restarts.
  if (status == kInstalledRebootPending) {
    logging::Warnf("The Visual C++ 2013 runtime is installed; Windows must restart to finish (exit status %d)",
                   status);
    return util::Ok();
  }
  if (status != 0) return util::Fail("exit status " + std::to_string(status));
  return util::Ok();
}

RuntimeSteps SystemRuntimeSteps() {
  RuntimeSteps steps;
  steps.installed = [] { return vcrt2013Installed(platform::GetEnv("PATH").value_or("")); };
  steps.download = downloadVCRT2013;
  steps.runInstaller = runVCRT2013Installer;
  steps.installerPath = vcrt2013DownloadPath();
  steps.expectedSha256 = util::Endpoint(util::endpoint::kRuntimeInstallerSha256);
  return steps;
}

}  // namespace prerequisites
