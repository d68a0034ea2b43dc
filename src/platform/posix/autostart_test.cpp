/*
 * Checks the autostart functions against real files in a scratch folder. The fixture points both
 * environment variables that locate the entry into that folder, so no test touches the user's own
 * settings. Entries are read back by a small parser that undoes the writer's escaping in reverse
 * order, which lets a test compare the resulting program path instead of the escaped text.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/platform.h"

namespace platform {
namespace {

class TempConfigHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "hrm-autostart-XXXXXX").string();
    // mkdtemp replaces the trailing X characters inside the string's own buffer, so the real
    // folder name is known only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string entryText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path root_;
};

// Reads an Exec value back the way a session manager does: first the string
// escapes of the file format, then the quoting rules of the Exec key, then
// field codes in each argument (where "%%" stands for "%").
std::vector<std::string> execArguments(const std::string& entry) {
  std::string value;
  std::istringstream lines(entry);
  for (std::string line; std::getline(lines, line);) {
    // A later Exec line would replace an earlier one; with none, the value stays empty and no
    // arguments come back.
    if (line.rfind("Exec=", 0) == 0) value = line.substr(5);
  }
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash in a path was escaped twice, so it stands in the file as four: this pass leaves
    // two and the quoting pass below leaves one.
    if (value[i] == '\\' && i + 1 < value.size()) {
      char c = value[++i];
      unescaped += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 's' ? ' ' : c;
    } else {
      unescaped += value[i];
    }
  }
  std::vector<std::string> args;
  std::string current;
  bool inArg = false, quoted = false;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    char c = unescaped[i];
    // Tested before the quote state, so doubling is undone inside quotes as well: "100%%/%%f"
    // becomes "100%/%f".
    if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
      current += '%';
      ++i;
      inArg = true;
    } else if (quoted) {
      if (c == '\\' && i + 1 < unescaped.size()) current += unescaped[++i];
      else if (c == '"') quoted = false;
      else current += c;
    } else if (c == ' ') {
      // Spaces end an argument only outside quotes, and the flag keeps a run of spaces from adding
      // empty arguments.
      if (inArg) args.push_back(current);
      current.clear();
      inArg = false;
    } else if (c == '"') {
      // Marks an argument as begun even if nothing follows inside the quotes, so "" counts as one
      // empty argument.
      quoted = inArg = true;
    } else {
      current += c;
      inArg = true;
    }
  }
  if (inArg) args.push_back(current);
  return args;
}

TEST_F(TempConfigHome, EntryRunsExactlyTheProgramWhateverItsPath) {
  // Covers spaces, quotes that try to add an argument, shell substitutions, backslashes, field
  // codes and line breaks.
  const std::vector<std::string> paths = {
      "/opt/tessle/tessle-hrm",
      "/home/a user/My Programs/tessle-hrm",
      "/tmp/x\" --evil \"y/tessle-hrm",
      "/tmp/$(touch pwned)/`id`/tessle-hrm",
      "/tmp/back\\slash/100%/%f/tessle-hrm",
      "/tmp/new\nline\ttab/tessle-hrm",
  };
  for (const auto& path : paths) {
    ASSERT_TRUE(RegisterAutoStart("tessle-hrm", "Tessle Hearth miner", path)) << path;
    std::string entry = entryText(root_ / "config" / "autostart" / "tessle-hrm.desktop");
    EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(entry.find("\nName=Tessle Hearth miner\n"), std::string::npos);
    EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
    // Comparing the whole list also catches a path that was split into several arguments.
    EXPECT_EQ(execArguments(entry), std::vector<std::string>{path}) << entry;
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "config" / "autostart" / "tessle-hrm.desktop.tmp"));
}

TEST_F(TempConfigHome, RegisterQueryAndRemove) {
  EXPECT_FALSE(AutoStartRegistered("tessle-hrm"));
  ASSERT_TRUE(RegisterAutoStart("tessle-hrm", "Tessle Hearth miner", "/opt/a"));
  EXPECT_TRUE(AutoStartRegistered("tessle-hrm"));
  EXPECT_FALSE(AutoStartRegistered("other"));
  // One registration per name: registering again replaces the command.
  ASSERT_TRUE(RegisterAutoStart("tessle-hrm", "Tessle Hearth miner", "/opt/b"));
  EXPECT_EQ(execArguments(entryText(root_ / "config" / "autostart" / "tessle-hrm.desktop")),
            std::vector<std::string>{"/opt/b"});
  ASSERT_TRUE(UnregisterAutoStart("tessle-hrm"));
  EXPECT_FALSE(AutoStartRegistered("tessle-hrm"));
  // Removing an entry that is already gone still succeeds.
  EXPECT_TRUE(UnregisterAutoStart("tessle-hrm"));
}

TEST_F(TempConfigHome, EntrySwitchedOffByTheDesktopIsNotRegistered) {
  // Covers both keys that switch an entry off, CRLF line endings, and a Hidden key in another
  // group, which must not count.
  const std::pair<const char*, bool> cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=/opt/a\n", true},
      {"[Desktop Entry]\nType=Application\nExec=/opt/a\nHidden=true\n", false},
      {"[Desktop Entry]\r\nExec=/opt/a\r\nX-GNOME-Autostart-enabled=false\r\n", false},
      {"[Desktop Entry]\nExec=/opt/a\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\nExec=/opt/a\n[Desktop Action x]\nHidden=true\n", true},
  };
  std::filesystem::create_directories(root_ / "config" / "autostart");
  for (const auto& [text, registered] : cases) {
    // The unnamed stream is destroyed at the end of the statement, so the text is in the file
    // before the query reads it.
    std::ofstream(root_ / "config" / "autostart" / "tessle-hrm.desktop") << text;
    EXPECT_EQ(AutoStartRegistered("tessle-hrm"), registered) << text;
  }
  // Enabling again writes a fresh entry that is on.
  ASSERT_TRUE(RegisterAutoStart("tessle-hrm", "Tessle Hearth miner", "/opt/a"));
  EXPECT_TRUE(AutoStartRegistered("tessle-hrm"));
}

TEST_F(TempConfigHome, RelativeConfigHomeFallsBackToHome) {
  setenv("XDG_CONFIG_HOME", "relative/config", 1);
  ASSERT_TRUE(RegisterAutoStart("tessle-hrm", "Tessle Hearth miner", "/opt/a"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "home" / ".config" / "autostart" / "tessle-hrm.desktop"));
  // With the variable unset, the lookup must reach the same entry under HOME as with the relative
  // value.
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_TRUE(AutoStartRegistered("tessle-hrm"));
}

}  // namespace
}  // namespace platform
