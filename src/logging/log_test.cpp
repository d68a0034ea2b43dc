#include "logging/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/test_support.h"

namespace logging {
namespace {

// Redirects one standard descriptor into a temporary file for the test.
class Capture {
 public:
  // The original target is duplicated before dup2 replaces it; in the other order the destructor
  // would have nothing left to restore.
  explicit Capture(int target) : target_(target) {
    fd_ = platform::testing::OpenScratchFile();
    saved_ = dup(target_);
    dup2(fd_, target_);
  }
  ~Capture() {
    dup2(saved_, target_);
    close(saved_);
    close(fd_);
  }
  std::string Text() const { return readAll(fd_); }
  // Reads at explicit offsets from 0, because after dup2 the scratch descriptor and the target
  // share one file position, which stands at the end of what was written.
  static std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    for (long long off = 0;;) {
      long n = platform::testing::ReadAt(fd, buf, sizeof buf, off);
      // Zero (end of file) and a negative result (failure) both end the loop, so a failed read
      // yields the text gathered so far.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int target_, fd_, saved_;
};

int tempFile() { return platform::testing::OpenScratchFile(); }

// The short prefix is 20 characters long: 10 for the date, a space, 8 for the time and a space.
// The long one adds a point and six digits, which makes 27. The substr(20) and substr(27) calls
// below depend on these lengths.
const std::regex kShortPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
const std::regex kLongPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");

TEST(Log, BeforeTheFileMessagesGoToStandardErrorWithShortPrefix) {
  Capture err(STDERR_FILENO);
  SetLogLevel(3);
  Infof("Creating data directory");
  std::string text = err.Text();
  EXPECT_TRUE(std::regex_search(text, kShortPrefix)) << text;
  EXPECT_EQ(text.substr(20), "[INFO] Creating data directory\n");
}

// A pass of a background loop that throws is logged, and the loop's next
// pass runs.
TEST(Log, APassThatThrowsIsLoggedAndTheLoopGoesOn) {
  Capture err(STDERR_FILENO);
  SetLogLevel(3);
  int passes = 0;
  for (int i = 0; i < 3; i++) {
    const bool fine = LoggedPass("Rig monitor", [&] {
      passes++;
      if (i == 0) throw std::runtime_error("[json.exception.type_error.316] invalid UTF-8 byte at index 44: 0xC9");
      if (i == 1) throw 42;
    });
    EXPECT_EQ(fine, i == 2) << i;
  }
  EXPECT_EQ(passes, 3);
  const std::string text = err.Text();
  EXPECT_NE(text.find("[ERROR] Rig monitor: [json.exception.type_error.316] invalid UTF-8 byte at index 44: 0xC9; "
                      "going on\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[ERROR] Rig monitor: an unknown exception; going on\n"), std::string::npos) << text;
}

TEST(Log, WithoutConsoleOnlyTheFileIsWrittenAndTheProbeIsUnseen) {
  // Standard output open read-only: every write to it fails, as with no console.
  int readOnly = open("/dev/null", O_RDONLY);
  int saved = dup(STDOUT_FILENO);
  dup2(readOnly, STDOUT_FILENO);
  Capture err(STDERR_FILENO);
  int file = tempFile();
  SetLogLevel(3);
  SetLogFile(file);
  Warnf("%s", "abc");
  // Standard output comes back before the checks, so that gtest can print a failure.
  dup2(saved, STDOUT_FILENO);
  std::string text = Capture::readAll(file);
  EXPECT_TRUE(std::regex_search(text, kLongPrefix)) << text;
  EXPECT_EQ(text.substr(27), "[WARN] abc\n");
  // Neither the entry nor the failed probe may fall back to standard error.
  EXPECT_EQ(err.Text(), "");
  close(readOnly);
  close(saved);
  CloseLogFile();
}

TEST(Log, WithConsoleStandardOutputGetsTheProbeAndEveryEntry) {
  Capture out(STDOUT_FILENO);
  int file = tempFile();
  SetLogLevel(3);
  SetLogFile(file);
  Warn("abc");
  std::string console = out.Text();
  std::string logged = Capture::readAll(file);
  // An assertion rather than an expectation, since substr(1) throws on an empty string.
  ASSERT_FALSE(console.empty());
  EXPECT_EQ(console[0], '\n');
  // After the probe's single line feed, the console holds the same bytes as the file, time stamp
  // included. Warn puts no space after its tag, while Warnf does.
  EXPECT_EQ(console.substr(1), logged);
  EXPECT_EQ(logged.substr(27), "[WARN]abc\n");
  CloseLogFile();
}

// The console shows information and above; the file keeps the debug
// entries too, and the lines without a level.
TEST(Log, TheConsoleLeavesTheDebugEntriesToTheFile) {
  Capture out(STDOUT_FILENO);
  int file = tempFile();
  SetLogLevel(3);
  SetLogFile(file);
  Debugf("step %d", 1);
  Debug("step ", 2);
  Infof("HRM page is %s", "up");
  Printf("HRM v%s Started up\n", "2.1");
  const std::string console = out.Text();
  const std::string logged = Capture::readAll(file);
  for (const char* text : {"[DEBUG] step 1\n", "[DEBUG]step 2\n", "[INFO] HRM page is up\n", " HRM v2.1 Started up\n"}) {
    EXPECT_NE(logged.find(text), std::string::npos) << text << logged;
  }
  EXPECT_EQ(console.find("DEBUG"), std::string::npos) << console;
  EXPECT_NE(console.find("[INFO] HRM page is up\n"), std::string::npos) << console;
  EXPECT_NE(console.find(" HRM v2.1 Started up\n"), std::string::npos) << console;
  CloseLogFile();
}

TEST(Log, AConsoleThatGoesAwayLeavesTheFileWritten) {
  int pipeFds[2];
  ASSERT_EQ(platform::testing::MakePipe(pipeFds), 0);
  int saved = dup(STDOUT_FILENO);
  dup2(pipeFds[1], STDOUT_FILENO);
  // Standard output is now the pipe's only write end. Nothing reads the pipe, so the entries must
  // stay small enough for its buffer.
  close(pipeFds[1]);
  int file = tempFile();
  SetLogLevel(3);
  SetLogFile(file);
  Infof("while the console is there");
  // The reader goes, as when an SSH session closes; writes to it now fail.
  close(pipeFds[0]);
  // As the program does at start.
  platform::IgnoreBrokenPipe();
  Infof("after the console went");
  Errorf("and a crash entry");
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string text = Capture::readAll(file);
  EXPECT_NE(text.find("[INFO] while the console is there\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO] after the console went\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[ERROR] and a crash entry\n"), std::string::npos) << text;
  CloseLogFile();
}

TEST(Log, LevelFiltersAndLineFeedsAreNotDoubled) {
  Capture out(STDOUT_FILENO);
  int file = tempFile();
  SetLogFile(file);
  // Level 1 drops Infof and Debugf but keeps Errorf and Warnf; Printf is written too, without a
  // tag. A line feed is added only where the text lacks one: "kept\n" stays as it is, "two\nlines"
  // gains one at its end.
  SetLogLevel(1);
  Infof("dropped\n");
  Debugf("dropped");
  Errorf("kept\n");
  Warnf("two\nlines");
  Printf("HRM v%s Started up\n", "2.1");
  std::string text = Capture::readAll(file);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("[ERROR] kept\n"), std::string::npos);
  EXPECT_EQ(text.find("kept\n\n"), std::string::npos);
  EXPECT_NE(text.find("[WARN] two\nlines\n"), std::string::npos);
  EXPECT_NE(text.find(" HRM v2.1 Started up\n"), std::string::npos);
  CloseLogFile();
}

TEST(Log, FormatVerbs) {
  using namespace std::chrono_literals;
  struct Case {
    std::string format;
    std::vector<Value> values;
    std::string want;
  };
  const Case cases[] = {
      {"%0.2f %s", {1234.5678, "MH/s"}, "1234.57 MH/s"},
      {"%0.8f", {1.5}, "1.50000000"},
      {"%d|%d", {-5, 7u}, "-5|7"},
      {"%t %b", {true, false}, "true false"},
      {"%x", {Bytes{{0x00, 0xab, 0x10}}}, "00ab10"},
      {"%q", {"a\"b\n"}, "\"a\\\"b\\n\""},
      {"%v", {std::vector<std::string>{"a", "b"}}, "[a b]"},
      {"%v", {base::Error{"boom"}}, "boom"},
      {"%v|%v|%v|%v", {1500ms, 0ns, 250ms, 90s}, "1.5s|0s|250ms|1m30s"},
      {"%v", {std::chrono::microseconds(1234)}, "1.234ms"},
      {"100%%", {}, "100%"},
      {"%s", {}, "%!s(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.format, c.values), c.want) << c.format;
}

TEST(Log, LongValuesAreWrittenWhole) {
  // A crash entry carries a stack trace of many frames; raw transactions and
  // server replies run to kilobytes.
  std::string trace;
  for (int i = 0; i < 80; i++) trace += "  backend::Frame" + std::to_string(i) + "() +0x12 (tessle-hrm)\n";
  std::vector<std::uint8_t> raw(600, 0xab);
  const Value values[] = {base::Error{"signal Segmentation fault"}, trace};
  EXPECT_EQ(Format("%v\n%s\n", values), "signal Segmentation fault\n" + trace + "\n");
  std::string hexed;
  for (std::size_t i = 0; i < raw.size(); i++) hexed += "ab";
  const Value bytes[] = {Bytes{raw}};
  EXPECT_EQ(Format("%x", bytes), hexed);
  const Value padded[] = {std::string(700, 'z')};
  EXPECT_EQ(Format("%.3s|%5s", std::vector<Value>{"abcdef", "ab"}), "abc|   ab");
  EXPECT_EQ(Format("%s", padded), std::string(700, 'z'));
}

TEST(Log, PlainFormSpacesOnlyBetweenNonTexts) {
  // Only 1 and 2 are neighbours with no text on either side, so only they get a space; true
  // follows "b" directly.
  const Value values[] = {Value("a"), Value(1), Value(2), Value("b"), Value(true)};
  EXPECT_EQ(Concat(values), "a1 2btrue");
}

// debug.log is kept below its size: the file that would grow past it moves
// to debug.log.1, the older ones one number up and the oldest goes, while the
// name stays and every entry stays whole, in order across the files. A file
// already near the size at start counts with what it holds.
TEST(Log, TheFileIsRotatedBySizeKeepingAFewOldOnesWhole) {
  const auto dir = platform::testing::MakeTempDir("hrm-log-");
  ASSERT_FALSE(dir.empty());
  const std::string path = (dir / "debug.log").string();
  std::ofstream(path) << std::string(950, 'x') << "\n";
  const int fd = platform::OpenFile(path, O_RDWR | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  Capture out(STDOUT_FILENO);
  SetLogLevel(3);
  SetLogFile(fd);
  RotateLogFile(path, 1000, 2);
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  Infof("entry %d of the run", 0);
  EXPECT_EQ(read(dir / "debug.log.1"), std::string(950, 'x') + "\n");
  for (int i = 1; i < 100; ++i) Infof("entry %d of the run", i);
  CloseLogFile();
  RotateLogFile("", 0, 0);

  EXPECT_FALSE(std::filesystem::exists(dir / "debug.log.3"));
  std::vector<int> numbers;
  for (const char* name : {"debug.log.2", "debug.log.1", "debug.log"}) {
    SCOPED_TRACE(name);
    const std::string text = read(dir / name);
    ASSERT_FALSE(text.empty());
    EXPECT_LE(text.size(), 1000u);
    ASSERT_EQ(text.back(), '\n');
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(
          line, m, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[INFO\] entry (\d+) of the run)")))
          << line;
      numbers.push_back(std::stoi(m[1]));
    }
  }
  // The newest entries, with none missing between the files.
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), 99);
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace logging
