#include "util/util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace util {
namespace {

namespace fs = std::filesystem;

TEST(WebAddressTest, OnlyHttpAndHttps) {
  struct Case {
    const char* url;
    bool web;
  };
  const Case cases[] = {
      {"https://example.invalid/releases/v2.2", true},
      {"HTTP://example.invalid/", true},
      {"http://127.0.0.1:8080/tx/ab", true},
      {"file:///home/user/evil.desktop", false},
      {"javascript:alert(1)", false},
      {"mailto:someone@example.invalid", false},
      {"smb://host/share", false},
      {"/usr/bin/xterm", false},
      {"https:", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WebAddress(c.url), c.web) << c.url;
}

// The system's opener is a stand-in on PATH that notes every address.
class OpenBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a mutable string.
    std::string pattern = (fs::temp_directory_path() / "hrm-opener-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    opened_ = dir_ / "opened.txt";
    const fs::path opener = dir_ / "xdg-open";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before anything can run it.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (dir_.string() + ":" + savedPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // Gives an empty string while the file does not exist yet, so polling may begin before the
  // script has run.
  std::string Opened() {
    std::ifstream in(opened_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Waits until the stand-in has written `lines` lines; a guard only.
  std::string OpenedLines(int lines) {
    // At most 400 waits of 25 ms, about 10 s; after that the caller's comparison fails on whatever
    // was written.
    for (int i = 0; i < 400; ++i) {
      std::string text = Opened();
      if (std::count(text.begin(), text.end(), '\n') >= lines) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return Opened();
  }

  fs::path dir_, opened_;
  std::string savedPath_;
};

TEST_F(OpenBrowserTest, OpensWebAddressesAndRefusesEverythingElse) {
  OpenBrowser("file:///tmp/evil.desktop");
  OpenBrowser("javascript:alert(1)");
  OpenBrowser("https://example.invalid/releases/v2.2");
  // The opener runs detached; the refused ones would have gone first.
  EXPECT_EQ(OpenedLines(1), "https://example.invalid/releases/v2.2\n");
}

TEST_F(OpenBrowserTest, ForThePageTheAddressIsHandedBackAndNothingStarts) {
  {
    AddressForPage forPage;
    OpenBrowser("https://example.invalid/tx/ab");
    EXPECT_EQ(forPage.Address(), "https://example.invalid/tx/ab");
  }
  {
    AddressForPage forPage;
    OpenBrowser("file:///tmp/evil.desktop");
    EXPECT_EQ(forPage.Address(), "");
  }
  // Only on the thread that asked: another thread's open is the system's.
  AddressForPage forPage;
  // The join makes sure the call has returned before forPage is read.
  std::thread([] { OpenBrowser("https://example.invalid/other"); }).join();
  EXPECT_EQ(forPage.Address(), "");
  EXPECT_EQ(OpenedLines(1), "https://example.invalid/other\n");
}

// The data folder is always absolute, whatever the environment names: the
// miners run in folders of their own. A relative XDG folder is not one.
TEST(DataDirectoryTest, IsAbsoluteAndIgnoresARelativeXdgFolder) {
  const struct {
    const char* appdata;  // nullptr: unset
    const char* xdg;
    std::string expected;
  } cases[] = {
      {"./x", "/xdg", (fs::current_path() / "x" / "tessle-hrm").string()},
      {"x/../y", nullptr, (fs::current_path() / "y" / "tessle-hrm").string()},
      {nullptr, "/xdg/data", "/xdg/data/tessle-hrm"},
      {nullptr, "./x", "/home/someone/.local/share/tessle-hrm"},
      {nullptr, "x", "/home/someone/.local/share/tessle-hrm"},
  };
  const char* saved[] = {std::getenv("APPDATA"), std::getenv("XDG_DATA_HOME"), std::getenv("HOME")};
  const std::string keep[] = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : "", saved[2] ? saved[2] : ""};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.appdata ? c.appdata : "-") + " " + (c.xdg ? c.xdg : "-"));
    c.appdata ? ::setenv("APPDATA", c.appdata, 1) : ::unsetenv("APPDATA");
    c.xdg ? ::setenv("XDG_DATA_HOME", c.xdg, 1) : ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(DataDirectory(), c.expected);
    EXPECT_EQ(DataPath("debug.log"), c.expected + "/debug.log");
  }
  const char* names[] = {"APPDATA", "XDG_DATA_HOME", "HOME"};
  for (int i = 0; i < 3; ++i) saved[i] ? ::setenv(names[i], keep[i].c_str(), 1) : ::unsetenv(names[i]);
}

}  // namespace
}  // namespace util
