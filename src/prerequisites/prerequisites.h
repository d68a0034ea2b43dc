#pragma once

// Things a miner program needs on the machine before it can run, named in
// the catalogue's "minerPreRequisites".

#include <functional>
#include <string>

#include "util/channel.h"
#include "util/result.h"


namespace prerequisites {

// Makes sure the named prerequisite is in place. Installer runs are
// announced on `announce` (true when one starts, false when it ends); it may
// be null when nobody listens.
util::Status Install(const std::string& name, util::Channel* announce);

// The Visual C++ 2013 runtime (64-bit) for Windows miners. The steps that
// touch the system are seams so the sequence can be driven by a test.
struct RuntimeSteps {
  // Whether MSVCR120.dll is already reachable.
  std::function<bool()> installed;
  // Stores the installer at `path`.
  std::function<util::Status(const std::string& path)> download;
  // Runs the installer at `path` silently and waits for it.
  std::function<util::Status(const std::string& path)> runInstaller;
  // Where the installer is kept and the digest it must have (64 hex digits).
  std::string installerPath;
  std::string expectedSha256;
};

// The installer's exit status for "installed, restart Windows to finish".
inline constexpr int kInstalledRebootPending = 3010;

// Runs the installer at `path` with "/q /norestart" and waits for it: exit
// status 0 succeeds, and so does kInstalledRebootPending, which is logged.
util::Status runVCRT2013Installer(const std::string& path);

// The steps as they are on Windows.
RuntimeSteps SystemRuntimeSteps();

util::Status installVCRT2013(util::Channel* announce, const RuntimeSteps& steps);

// MSVCR120.dll in one of the ";"-separated directories of `pathVariable`
// (an empty piece is the current directory).
bool vcrt2013Installed(const std::string& pathVariable);
// "prerequisites/vcredist_x64.exe" below the data directory; creates the folder.
std::string vcrt2013DownloadPath();
// The installer from its endpoint into `path`.
util::Status downloadVCRT2013(const std::string& path);
util::Status checkVCRT2013Hash(const std::string& path, const std::string& expectedSha256);

}  // namespace prerequisites
