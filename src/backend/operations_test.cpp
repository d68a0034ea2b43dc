// docs/operations.md is the page's contract: every operation the backend
// binds and every member of its state has its line there, and the page
// calls nothing the backend does not bind.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "backend/backend.h"

namespace backend {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names in the first column of the table under `heading`.
std::set<std::string> documented(const std::string& doc, const std::string& heading) {
  std::set<std::string> names;
  const auto start = doc.find("\n## " + heading + "\n");
  if (start == std::string::npos) return names;
  const auto end = doc.find("\n## ", start + 1);
  std::istringstream section(doc.substr(start, end == std::string::npos ? std::string::npos : end - start));
  const std::regex row(R"(^\| `([A-Za-z]+)` \|)");
  for (std::string line; std::getline(section, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) names.insert(m[1]);
  }
  return names;
}

class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appdata_ = fs::temp_directory_path() / ("hrm-operations-" + std::to_string(getpid()));
    fs::create_directories(appdata_ / "tessle-hrm");
    setenv("APPDATA", appdata_.c_str(), 1);
    doc_ = readFile(fs::path(HRM_SOURCE_DIR) / "docs" / "operations.md");
    ASSERT_FALSE(doc_.empty());
  }
  void TearDown() override { fs::remove_all(appdata_); }
  fs::path appdata_;
  std::string doc_;
};

TEST_F(OperationsTest, EveryBoundOperationIsDocumentedAndNothingElse) {
  auto b = Backend::NewBackend(true);
  ASSERT_TRUE(b);
  std::set<std::string> bound;
  (*b)->Bind([&](const std::string& name, auto) { bound.insert(name); });
  EXPECT_EQ(documented(doc_, "Operations"), bound);
}

TEST_F(OperationsTest, EveryMemberOfTheStateIsDocumentedAndNothingElse) {
  auto b = Backend::NewBackend(true);
  ASSERT_TRUE(b);
  std::set<std::string> members;
  const nlohmann::json state = (*b)->GetState();
  for (const auto& [key, value] : state.items()) members.insert(key);
  EXPECT_EQ(documented(doc_, "State"), members);
}

// Every operation name the page's sources mention (in a call, or in a list
// of calls made one after the other) is documented. Quoted words of that
// shape that name no operation are listed here.
TEST_F(OperationsTest, ThePageCallsOnlyDocumentedOperations) {
  const std::set<std::string> notOperations = {"Escape", "Failed", "Montserrat"};
  const std::set<std::string> operations = documented(doc_, "Operations");
  const std::regex quoted(R"('([A-Z][A-Za-z]+)')");
  std::size_t mentioned = 0;
  for (const char* folder : {"page/components", "page/src"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(HRM_SOURCE_DIR) / folder)) {
      const auto ext = entry.path().extension();
      if (ext != ".vue" && ext != ".js") continue;
      const std::string text = readFile(entry.path());
      for (auto it = std::sregex_iterator(text.begin(), text.end(), quoted); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        if (notOperations.contains(name)) continue;
        mentioned++;
        EXPECT_TRUE(operations.contains(name)) << entry.path().filename().string() << " calls " << name;
      }
    }
  }
  EXPECT_GT(mentioned, 40u);
}

}  // namespace
}  // namespace backend
