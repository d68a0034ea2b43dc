#include "shell/page_files.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace shell {

util::Result<PageFiles> ReadPageFolder(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  PageFiles files;
  auto it = fs::recursive_directory_iterator(dir, ec);
  if (ec) return util::Fail(dir + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return util::Fail(dir + ": " + ec.message());
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string data(std::istreambuf_iterator<char>(in), {});
    if (in.bad() || !in.is_open()) return util::Fail(it->path().string() + ": cannot read");
    files.emplace(fs::relative(it->path(), dir).generic_string(), std::move(data));
  }
  return files;
}

}  // namespace shell
