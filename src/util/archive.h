#pragma once

// Unpacking of downloaded miner archives. Only regular files and directories
// are written, and only inside the destination.

#include <string>

#include "util/result.h"

namespace util {

// A zip archive; files get the permission recorded in the archive.
Status UnpackZip(const std::string& archivePath, const std::string& destination);
// A gzip-compressed tar archive; files get permission 0755.
Status UnpackTar(const std::string& archivePath, const std::string& destination);

}  // namespace util
