// The floors of the house: the platform layer and logging build on the
// ground types alone, and the modules of keys, signatures and the data file
// on nothing that brings the HTTP client, the archive readers or the
// language matcher. An include of a module not listed is a dependency the
// build would not know of.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace base {
namespace {

namespace fs = std::filesystem;

TEST(Layering, ModulesIncludeOnlyTheModulesTheyBuildOn) {
  const fs::path src = fs::path(HRM_SOURCE_DIR) / "src";
  const std::map<std::string, std::set<std::string>> allowed = {
      {"base", {"base"}},
      {"platform", {"base", "platform"}},
      {"logging", {"base", "logging"}},
      {"bitcoin", {"base", "bitcoin"}},
      {"tesshash", {"base", "platform", "logging", "tesshash"}},
      {"kvstore", {"base", "platform", "logging", "kvstore"}},
  };
  const std::regex include(R"(^\s*#\s*include\s*"([^"/]+)/[^"]*")");
  for (const auto& [module, builtOn] : allowed) {
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(src / module)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
      // The tests of a module may use the simulated world and its helpers.
      if (entry.path().stem().string().ends_with("_test")) continue;
      files++;
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); number++) {
        std::smatch m;
        if (!std::regex_search(line, m, include)) continue;
        const std::string target = m[1];
        // Folders of the module itself ("posix/lspci.h") are not modules.
        if (!fs::is_directory(src / target) || builtOn.contains(target)) continue;
        ADD_FAILURE() << fs::relative(entry.path(), src).string() << ":" << number << " includes " << target
                      << ", which " << module << " does not build on";
      }
    }
    EXPECT_GT(files, 0u) << module;
  }
}

}  // namespace
}  // namespace base
