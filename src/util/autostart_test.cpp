/*
 * Runs the autostart functions against a temporary home and checks the results on disk: the marker
 * file and the desktop entry written by the platform layer. The fixture points the environment at
 * a fresh folder for each test, and its helpers plant or read both files directly. Tests that go
 * through the shared record call InitAutoStart first, because that record belongs to the process
 * and outlives a single test.
 */
#include "util/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "logging/log.h"
#include "platform/platform.h"

namespace util {
namespace {

namespace fs = std::filesystem;

// A home of its own: the data directory and the autostart folder live in a
// temporary folder.
class AutoStartHome : public ::testing::Test {
 protected:
  // Creates the folder and redirects both environment variables before any code under test runs,
  // so the paths from marker() and entry() are the ones the program itself uses.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "hrm-autostart-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so pattern holds the real folder name
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("APPDATA", (root_ / "appdata").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // The marker's folder must exist beforehand, since opening an ofstream creates no directories.
    fs::create_directories(root_ / "appdata" / "tessle-hrm");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path marker() const { return root_ / "appdata" / "tessle-hrm" / "auto_start"; }
  fs::path entry() const { return root_ / "config" / "autostart" / "tessle-hrm.desktop"; }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void writeMarker(const std::string& content) { std::ofstream(marker(), std::ios::binary) << content; }
  void registerAt(const std::string& command) {
    ASSERT_TRUE(platform::RegisterAutoStart(kAutoStartName, kAutoStartDisplayName, command));
  }
  // Returns the text between the quotes of the Exec line, or "" when the entry is missing or has
  // no such line.
  std::string registeredCommand() {
    std::string text = read(entry());
    auto at = text.find("\nExec=\"");
    if (at == std::string::npos) return "";
    // Seven is the length of the search text: the line break, "Exec=" and the opening quote.
    at += 7;
    return text.substr(at, text.find("\"\n", at) - at);
  }

  fs::path root_;
};

// Marker and registration both name the old place, so InitAutoStart runs through to its last step:
// old entry removed, new one written, marker rewritten and the move logged.
TEST_F(AutoStartHome, MovedProgramMovesItsRegistration) {
  writeMarker("/old/place/tessle-hrm");
  registerAt("/old/place/tessle-hrm");
  std::FILE* log = std::tmpfile();
  logging::SetLogLevel(3);
  // The logger gets the raw descriptor of the temporary file, so its output can be read back
  // below.
  logging::SetLogFile(fileno(log));

  InitAutoStart("/new/place/tessle-hrm");

  // Takes the descriptor away from the logger before the file is closed.
  logging::SetLogFile(-1);
  // Descriptor and stream share one file position, which stands at the end of the logged text
  // until it is rewound.
  std::rewind(log);
  std::string logged(4096, '\0');
  // Cuts the buffer to the bytes actually read, so no zero bytes trail the text.
  logged.resize(std::fread(logged.data(), 1, logged.size(), log));
  std::fclose(log);
  EXPECT_EQ(registeredCommand(), "/new/place/tessle-hrm");
  EXPECT_EQ(read(marker()), "/new/place/tessle-hrm");
  EXPECT_NE(logged.find("[DEBUG] Autostart was enabled on a different location.\nOld location: "
                        "/old/place/tessle-hrm\nNew location: /new/place/tessle-hrm\nMoving it.\n"),
            std::string::npos)
      << logged;
  EXPECT_TRUE(GetAutoStart());
}

TEST_F(AutoStartHome, NothingMovesWithoutCause) {
  // An absent value means the file does not exist at all, which differs from a file with empty
  // content.
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    std::optional<std::string> registered;
  };
  const Case cases[] = {
      {"marker holds the current path", "/here/tessle-hrm", "/somewhere/else"},
      {"no marker, stale registration", std::nullopt, "/old/place/tessle-hrm"},
      {"marker elsewhere, no registration", "/old/place/tessle-hrm", std::nullopt},
      {"empty marker", "", "/old/place/tessle-hrm"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left behind; removing a file that does not exist is not an
    // error.
    fs::remove(marker());
    fs::remove(entry());
    if (c.marker) writeMarker(*c.marker);
    if (c.registered) registerAt(*c.registered);

    // The marker naming the current path stops at the path comparison. The marker elsewhere
    // without a registration gets past it but stops at IsEnabled, so the old path stays in the
    // marker.
    InitAutoStart("/here/tessle-hrm");

    EXPECT_EQ(fs::exists(entry()), c.registered.has_value()) << c.name;
    if (c.registered) {
      EXPECT_EQ(registeredCommand(), *c.registered) << c.name;
    }
    EXPECT_EQ(fs::exists(marker()), c.marker.has_value()) << c.name;
    if (c.marker) {
      EXPECT_EQ(read(marker()), *c.marker) << c.name;
    }
  }
}

TEST_F(AutoStartHome, SetAutoStartKeepsTheMarkerInStep) {
  // With no marker in the fresh home this only sets the record, whose path SetAutoStart then
  // registers and writes to the marker.
  InitAutoStart("/opt/tessle/tessle-hrm");
  EXPECT_FALSE(GetAutoStart());
  EXPECT_EQ(SetAutoStart(true), "");
  EXPECT_TRUE(GetAutoStart());
  EXPECT_EQ(registeredCommand(), "/opt/tessle/tessle-hrm");
  EXPECT_EQ(read(marker()), "/opt/tessle/tessle-hrm");  // no line end
  struct stat st {};
  ASSERT_EQ(::stat(marker().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions that writeMarker sets.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_EQ(SetAutoStart(false), "");
  EXPECT_FALSE(GetAutoStart());
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(AutoStartHome, FailureTextReachesTheCaller) {
  InitAutoStart("/opt/tessle/tessle-hrm");
  // A file where the autostart folder should be: the entry cannot be written.
  fs::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "autostart") << "x";
  std::string error = SetAutoStart(true);
  EXPECT_NE(error, "");
  // SetAutoStart returns the error before it reaches writeMarker, so no marker may appear.
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(AutoStartHome, FileExists) {
  fs::create_directories(root_ / "dir");
  std::ofstream(root_ / "file") << "x";
  // One link leads nowhere and one leads to a file: the pair shows that the target decides, not
  // the link itself.
  fs::create_symlink(root_ / "missing", root_ / "dangling");
  fs::create_symlink(root_ / "file", root_ / "link");
  EXPECT_TRUE(FileExists((root_ / "file").string()));
  EXPECT_TRUE(FileExists((root_ / "link").string()));
  EXPECT_FALSE(FileExists((root_ / "dir").string()));
  EXPECT_FALSE(FileExists((root_ / "missing").string()));
  EXPECT_FALSE(FileExists((root_ / "dangling").string()));
  EXPECT_FALSE(FileExists((root_ / "file" / "below").string()));  // not a directory: another failure
  EXPECT_FALSE(FileExists(""));
}

// Covers a path already absolute, two relative ones and a bare name. For "bin/../tessle-hrm" the
// working directory is put in front, then "bin/.." cancels out.
TEST(ProgramPath, AbsoluteAgainstTheWorkingDirectory) {
  std::string cwd = fs::current_path().string();
  EXPECT_EQ(ProgramPath("/opt/tessle/tessle-hrm"), "/opt/tessle/tessle-hrm");
  EXPECT_EQ(ProgramPath("./bin/tessle-hrm"), cwd + "/bin/tessle-hrm");
  EXPECT_EQ(ProgramPath("bin/../tessle-hrm"), cwd + "/tessle-hrm");
  EXPECT_EQ(ProgramPath("tessle-hrm"), platform::ExecutablePath());
}

}  // namespace
}  // namespace util
