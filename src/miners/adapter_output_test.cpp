/*
 * Checks the helpers the adapters share, working from bare strings up to real files. ReadRate,
 * ParseInteger and TrimSpace are called directly, the debug echo is read back from standard error,
 * and CopyTemplate runs on files in a temporary directory. The echo test swaps the process-wide
 * descriptor 2, so nothing else may write there while a capture lives. The template tests share a
 * fixture that gives each test an empty directory and removes it afterwards.
 */
#include "miners/adapter_output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "logging/log.h"
#include "miners/adapter_testing.h"
#include "miners/adapters.h"

namespace miners::adapter {
namespace {

// The rate is the number times the unit prefix, which counts in either case: "950.5" with 'k' is
// 950.5 * 1000 = 950500.
TEST(AdapterOutput, ReadsRatesWithUnitPrefixes) {
  struct Case {
    std::string_view number;
    char unit;
    std::uint64_t rate;
  };
  // The whole text has to be a number, so callers must cut it out exactly: even one trailing space
  // makes the rate 0. A product beyond 64 bits ends at UINT64_MAX instead of wrapping.
  const Case cases[] = {
      {"25.00", 'M', 25'000'000},
      {"25.00", 'm', 25'000'000},
      {"950.5", 'k', 950'500},
      {"1.5", 'G', 1'500'000'000},
      {"12.9", ' ', 12},  // truncated toward zero
      {"+3", 'K', 3'000},
      {"1e3", 'K', 1'000'000},
      {"", 'M', 0},       // unreadable numbers count as 0
      {"12,5", 'M', 0},
      {"inf", 'M', 0},
      {"nan", 'M', 0},
      {"0x10", 'M', 0},
      {"25.00 ", 'M', 0},
      {"-5", 'M', 0},     // no negative rates
      {"1e300", 'G', UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadRate(c.number, c.unit), c.rate) << c.number << " " << c.unit;
}

// Nothing may be left over after the digits. CryptoDredge's parser relies on this to turn down
// "GPU0:", whose index text is "0:". Twenty nines don't fit 64 bits and give no value rather than
// a clamped one.
TEST(AdapterOutput, IntegersArePlainDecimals) {
  EXPECT_EQ(ParseInteger("12"), 12);
  EXPECT_EQ(ParseInteger("-3"), -3);
  EXPECT_EQ(ParseInteger("+3"), 3);
  EXPECT_EQ(ParseInteger("0:"), std::nullopt);
  EXPECT_EQ(ParseInteger(" 1"), std::nullopt);
  EXPECT_EQ(ParseInteger("+-1"), std::nullopt);
  EXPECT_EQ(ParseInteger(""), std::nullopt);
  EXPECT_EQ(ParseInteger("99999999999999999999"), std::nullopt);
  EXPECT_EQ(TrimSpace(" \t x y \r\n"), "x y");
}

// Standard error into a temporary file for the test's lifetime.
class StderrCapture {
 public:
  StderrCapture() {
    fd_ = platform::testing::OpenScratchFile();
    // The old descriptor 2 is duplicated before it is replaced, since the destructor needs it to
    // put standard error back.
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~StderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fd_);
  }
  // Reads by explicit offset from 0 until a read returns nothing; a failed read also ends the
  // text.
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (long long at = 0;;) {
      long n = platform::testing::ReadAt(fd_, buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

// The echoed line keeps its two leading spaces, so adapters must log the raw line before they trim
// it.
TEST(AdapterOutput, EachAdapterLogsItsLinesWithItsTagOnlyWhenDebugging) {
  struct Case {
    ImplFactory make;
    std::string tag;
  };
  const Case cases[] = {
      {NewCCMinerImpl, "[ccminer] "},         {NewCryptoDredgeMinerImpl, "[cryptodredge] "},
      {NewTeamRedMinerImpl, "[teamRedMiner] "}, {NewLyclMinerImpl, "[lyclMiner] "},
      {NewTesshashMinerImpl, "[TesshashMiner] "},
  };
  logging::SetLogLevel(3);
  for (const auto& c : cases) {
    adaptertest::AdapterRunner r(c.make);
    // Declared after the runner and so destroyed first: standard error is back before the runner
    // is torn down.
    StderrCapture capture;
    r.Runner().Impl().ParseOutput("quiet line");
    r.Runner().Debug = true;
    r.Runner().Impl().ParseOutput("  loud line");
    std::string text = capture.Text();
    EXPECT_EQ(text.find("quiet line"), std::string::npos) << text;
    EXPECT_NE(text.find(c.tag + "  loud line"), std::string::npos) << text;
  }
}

class TemplateCopy : public ::testing::Test {
 protected:
  TemplateCopy() {
    dir_ = platform::testing::MakeTempDir("hrm-template-");
  }
  ~TemplateCopy() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  // Binary mode keeps "\r\n" as given, and the temporary stream closes at the end of the
  // statement, so the file is complete when CopyTemplate reads it.
  void Write(const char* name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
  }

  std::filesystem::path dir_;
};

// The callback supplies the line endings itself. An empty line still reaches it, and so does a
// last line without a newline.
TEST_F(TemplateCopy, CopiesLinesWithoutTheirEndings) {
  Write("in", "a\r\nb\n\nc");
  auto status = CopyTemplate(Path("in"), Path("out"), [](std::string_view line) { return "[" + std::string(line) + "]\n"; });
  ASSERT_TRUE(status.has_value()) << status.error().text;
  EXPECT_EQ(adaptertest::ReadFile(Path("out")), "[a]\n[b]\n[]\n[c]\n");
}

// The template has to be opened before the target is truncated, or a missing template would cost
// the user the old configuration.
TEST_F(TemplateCopy, MissingTemplateLeavesTheOldConfiguration) {
  Write("out", "old\n");
  auto status = CopyTemplate(Path("missing"), Path("out"), [](std::string_view) { return std::string(); });
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().text.find(Path("missing")), std::string::npos) << status.error().text;
  EXPECT_EQ(adaptertest::ReadFile(Path("out")), "old\n");
}

// 65535 characters plus the newline still pass; 65536 don't. Lines ahead of the long one are
// already written by then, so a read error leaves a partial target, here just "first".
TEST_F(TemplateCopy, LineOf64KiBIsAReadError) {
  Write("ok", std::string(64 * 1024 - 1, 'x') + "\n");
  EXPECT_TRUE(CopyTemplate(Path("ok"), Path("out"), [](std::string_view) { return std::string(); }).has_value());

  Write("long", "first\n" + std::string(64 * 1024, 'x') + "\nlast\n");
  auto status = CopyTemplate(Path("long"), Path("out"), [](std::string_view line) { return std::string(line) + "\n"; });
  EXPECT_FALSE(status.has_value());
  EXPECT_EQ(adaptertest::ReadFile(Path("out")), "first\n");
}

// Missing parent directories are not created; the copy fails instead.
TEST_F(TemplateCopy, UnwritableTargetIsReported) {
  Write("in", "a\n");
  auto status = CopyTemplate(Path("in"), Path("no/such/dir/out"), [](std::string_view) { return std::string("a\n"); });
  EXPECT_FALSE(status.has_value());
}

}  // namespace
}  // namespace miners::adapter
