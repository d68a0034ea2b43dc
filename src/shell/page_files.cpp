/*
 * Walks a folder tree and loads its regular files into a map from relative path to content; a file
 * that cannot be read fails the whole call rather than being left out.
 */
#include "shell/page_files.h"

#include <filesystem>
#include <system_error>

#include "platform/platform.h"

namespace shell {

util::Result<PageFiles> ReadPageFolder(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  PageFiles files;
  const fs::path root = platform::PathFromUtf8(dir);
  auto it = fs::recursive_directory_iterator(root, ec);
  if (ec) return util::Fail(dir + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return util::Fail(dir + ": " + ec.message());
    const std::string name = platform::PathToUtf8(it->path().filename());
    if (!name.empty() && name[0] == '.') {
      // Skipping the entry alone would not stop the walk from entering a hidden folder and loading
      // what lies below it.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string path = platform::PathToUtf8(it->path());
    auto data = platform::ReadWholeFile(path);
    if (!data) return util::Fail(path + ": cannot read");
    // Named with "/" on every system, as the page addresses them.
    const std::u8string relative = fs::relative(it->path(), root).generic_u8string();
    // The char8_t text is copied byte by byte into a plain string; with root /srv/page,
    // /srv/page/assets/a.js gets the key "assets/a.js".
    files.emplace(std::string(relative.begin(), relative.end()), std::move(*data));
  }
  return files;
}

}  // namespace shell
