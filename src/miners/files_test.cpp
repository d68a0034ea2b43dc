// A miner's files in a data folder below a user folder whose name no Windows
// code page spells: templates are read and copied, the unpacked program is
// found. Runs on every system (under wine for Windows).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "miners/adapter_output.h"
#include "miners/adapters.h"
#include "miners/miners.h"
#include "platform/platform.h"
#include "platform/test_support.h"

namespace miners {
namespace {

using platform::testing::NonAsciiDataFolder;

TEST(NonAsciiDataFolder, TemplatesAreReadAndCopied) {
  NonAsciiDataFolder data;
  data.Write("template.conf", "# pool\r\n<Connection Url = \"x\">\n\nlast");
  std::vector<std::string> lines;
  auto read = adapter::ForEachLine(data.Path("template.conf"), [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(lines, (std::vector<std::string>{"# pool", "<Connection Url = \"x\">", "", "last"}));

  auto copied = adapter::CopyTemplate(data.Path("template.conf"), data.Path("miner.conf"),
                                      [](std::string_view line) { return "> " + std::string(line) + "\n"; });
  ASSERT_TRUE(copied) << copied.error().text;
  EXPECT_EQ(data.Read("miner.conf"), "> # pool\n> <Connection Url = \"x\">\n> \n> last\n");
}

TEST(NonAsciiDataFolder, TheUnpackedProgramIsFound) {
  NonAsciiDataFolder data;
  MinerBinary binary;
  binary.Hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  binary.MainExecutableName = "miner.exe";
  BinaryRunner runner(binary, nullptr, NewCCMinerImpl, data.Folder());
  const std::string bin = platform::JoinPath(runner.unpackDir(), "bin");
  std::filesystem::create_directories(platform::PathFromUtf8(bin));
  std::ofstream(platform::PathFromUtf8(bin) / "miner.exe") << "";
  EXPECT_EQ(runner.ExecutableDirectory(), bin);
}

}  // namespace
}  // namespace miners
