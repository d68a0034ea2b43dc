// The C runtime found in a folder whose name no Windows code page spells.
// Runs on every system (under wine for Windows).

#include <gtest/gtest.h>

#include "platform/test_support.h"
#include "prerequisites/prerequisites.h"

namespace prerequisites {
namespace {

using platform::testing::NonAsciiDataFolder;

TEST(NonAsciiDataFolder, TheRuntimeIsFoundInAFolderOnThePath) {
  NonAsciiDataFolder data;
  const std::string path = data.Path("missing") + ";" + data.Folder();
  EXPECT_FALSE(vcrt2013Installed(path));
  data.Write("MSVCR120.dll", "");
  EXPECT_TRUE(vcrt2013Installed(path));
}

}  // namespace
}  // namespace prerequisites
