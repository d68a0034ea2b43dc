#pragma once

// Unpacking of downloaded miner archives. Only regular files and directories
// are written, and only inside the destination.

#include <cstdint>
#include <string>

#include "util/result.h"

namespace util {

// What an archive may unpack to at most: miners unpack to a few hundred
// megabytes, an archive bomb to whatever fills the disk.
inline constexpr std::uint64_t kMaxUnpackedBytes = 2ull << 30;

// A zip archive; files get the permission recorded in the archive. Fails once
// the files written would hold more than `maxBytes`.
Status UnpackZip(const std::string& archivePath, const std::string& destination,
                 std::uint64_t maxBytes = kMaxUnpackedBytes);
// A gzip-compressed tar archive; files get permission 0755.
Status UnpackTar(const std::string& archivePath, const std::string& destination,
                 std::uint64_t maxBytes = kMaxUnpackedBytes);

}  // namespace util
