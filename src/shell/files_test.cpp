// The page read from a folder whose name no Windows code page spells, with
// file names beyond it too. Runs on every system (under wine for Windows).

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "platform/test_support.h"
#include "shell/page_files.h"

namespace shell {
namespace {

using platform::testing::NonAsciiDataFolder;

TEST(NonAsciiDataFolder, ThePageFolderIsRead) {
  NonAsciiDataFolder data;
  std::filesystem::create_directories(platform::PathFromUtf8(data.Path("page")) / "assets");
  data.Write(platform::JoinPath("page", "index.html"), "<html>");
  data.Write(platform::JoinPath(platform::JoinPath("page", "assets"), "m\xc3\xbcsli.js"), "x\r\n\x1a");
  data.Write(platform::JoinPath("page", ".hidden"), "");
  auto files = ReadPageFolder(data.Path("page"));
  ASSERT_TRUE(files) << files.error().text;
  EXPECT_EQ(*files, (PageFiles{{"assets/m\xc3\xbcsli.js", "x\r\n\x1a"}, {"index.html", "<html>"}}));
}

}  // namespace
}  // namespace shell
