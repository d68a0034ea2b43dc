#include "util/languages.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logging/log.h"
#include "platform/platform.h"
#include "platform/test_support.h"

namespace util {
namespace {

// Collects what the log writes while it lives.
class LogCapture {
 public:
  // The logger is given the bare descriptor while this object keeps the stream, so the stream must
  // stay open as long as the logger uses it.
  LogCapture() {
    file_ = std::tmpfile();
    logging::SetLogLevel(3);
    logging::SetLogFile(fileno(file_));
  }
  ~LogCapture() {
    // Detached first, so the logger never holds a closed descriptor.
    logging::SetLogFile(-1);
    std::fclose(file_);
  }
  // Returns everything since the capture began, not only what is new. Reading to the end also puts
  // the shared position back there, so later log lines are appended and it can be called again.
  std::string Text() {
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  FILE* file_;
};

int count(const std::string& text, const std::string& word) {
  int n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST(GetLocale, MatchesTheClosestSupportedLanguage) {
  // Covers regions, a different script (zh-Hant-TW), the two Norwegian forms that map to "no", a
  // private-use suffix, and languages without a message set, which give "en".
  const std::pair<const char*, const char*> cases[] = {
      {"pt-BR", "pt"},      {"en-GB", "en"},      {"fi-FI", "en"},  {"zh-Hant-TW", "zh"}, {"zh-CN", "zh"},
      {"nb-NO", "no"},      {"nn-NO", "no"},      {"de-AT", "de"},  {"sv", "sv"},         {"ja-JP", "ja"},
      {"pa-Guru-IN", "pa"}, {"hr-HR", "hr"},      {"ko-KR", "en"},  {"ar-EG", "en"},      {"und", "en"},
      {"es-419", "es"},     {"en-US-x-hrm", "en"}, {"tr-TR", "tr"},
  };
  for (const auto& [tag, expected] : cases) {
    // The tag is copied into a string held by the lambda, which returns it as a successful read.
    EXPECT_EQ(GetLocale([tag = std::string(tag)] { return Result<std::string>(tag); }), expected) << tag;
  }
}

// Each language the page speaks, asked for alone and with a region: the
// matcher picks it and the log names the tag it resolved to, the user's
// region kept. (The Windows program carries only the part of ICU's data
// that matching needs; this is what says that part is enough.)
TEST(GetLocale, EachSupportedLanguageMatchesItselfAndKeepsTheRegion) {
  const struct {
    const char* tag;
    const char* code;
    const char* matched;
  } cases[] = {
      {"en-AU", "en", "en-AU"}, {"da-DK", "da", "da-DK"}, {"de-CH", "de", "de-CH"}, {"es-MX", "es", "es-MX"},
      {"fr-CA", "fr", "fr-CA"}, {"hi-IN", "hi", "hi-IN"}, {"hr-BA", "hr", "hr-BA"}, {"it-CH", "it", "it-CH"},
      {"ja-JP", "ja", "ja-JP"}, {"nl-BE", "nl", "nl-BE"}, {"nb-NO", "no", "no-NO"}, {"pa-IN", "pa", "pa-IN"},
      {"pl-PL", "pl", "pl-PL"}, {"pt-PT", "pt", "pt-PT"}, {"ro-MD", "ro", "ro-MD"}, {"ru-UA", "ru", "ru-UA"},
      {"sl-SI", "sl", "sl-SI"}, {"sv-FI", "sv", "sv-FI"}, {"tr-CY", "tr", "tr-CY"}, {"zh-TW", "zh", "zh-TW"},
  };
  std::vector<std::string> covered;
  for (const auto& c : cases) {
    covered.push_back(c.code);
    LogCapture log;
    EXPECT_EQ(GetLocale([tag = std::string(c.tag)] { return Result<std::string>(tag); }), c.code) << c.tag;
    const std::string text = log.Text();
    EXPECT_NE(text.find(std::string("[INFO] Matched tag is ") + c.matched + "\n"), std::string::npos) << text;
    EXPECT_EQ(count(text, "[WARN]"), 0) << text;
  }
  EXPECT_EQ(covered, SupportedLanguages());
  for (const auto& code : SupportedLanguages()) {
    LogCapture log;
    EXPECT_EQ(GetLocale([&] { return Result<std::string>(code); }), code);
    EXPECT_NE(log.Text().find("[INFO] Matched tag is " + code + "\n"), std::string::npos) << log.Text();
  }
}

TEST(GetLocale, LogsTheChoice) {
  LogCapture log;
  EXPECT_EQ(GetLocale([] { return Result<std::string>("pt-BR"); }), "pt");
  std::string text = log.Text();
  EXPECT_NE(text.find("[INFO] User IETF is pt-BR\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO] Matched tag is pt-BR\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO] Returning locale pt\n"), std::string::npos) << text;
  EXPECT_EQ(count(text, "[WARN]"), 0) << text;
}

TEST(GetLocale, UnreadableLocaleIsEnglishWithOneWarning) {
  LogCapture log;
  EXPECT_EQ(GetLocale([] { return Result<std::string>(Fail("LANG is \"C\", which names no language")); }), "en");
  std::string text = log.Text();
  // Exactly one: the failed read must not lead to a second warning about parsing.
  EXPECT_EQ(count(text, "[WARN]"), 1) << text;
  EXPECT_NE(text.find("[WARN] Could not determine locale, defaulting to English: LANG is \"C\", which names no "
                      "language\n"),
            std::string::npos)
      << text;
}

TEST(GetLocale, IllFormedTagKeepsWhatWasReadable) {
  LogCapture log;
  // The part before the bad bytes still decides the language; in the next call nothing is readable
  // and the fallback answers.
  EXPECT_EQ(GetLocale([] { return Result<std::string>("de-DE-!!"); }), "de");
  EXPECT_EQ(GetLocale([] { return Result<std::string>("!!"); }), "en");
  std::string text = log.Text();
  // One warning for each of the two tags.
  EXPECT_EQ(count(text, "[WARN] Could not parse user IETF: "), 2) << text;
}

TEST(GetLocale, FromTheEnvironment) {
  if (std::string(platform::SystemName()) == "windows") GTEST_SKIP() << "Windows takes the locale from its settings";
  // Both of these take precedence over LANG, so they must be gone for the value set below to
  // count.
  platform::testing::UnsetEnv("LC_ALL");
  platform::testing::UnsetEnv("LC_MESSAGES");
  platform::testing::SetEnv("LANG", "pt_BR.UTF-8");
  EXPECT_EQ(GetLocale(), "pt");
  // The locale of servers and containers is English, not a fault to warn of
  // at every page load.
  for (const char* plain : {"C.UTF-8", "C", "POSIX"}) {
    // A new capture for each value, so a warning is charged to the setting that caused it.
    LogCapture log;
    platform::testing::SetEnv("LANG", plain);
    EXPECT_EQ(GetLocale(), "en") << plain;
    EXPECT_EQ(count(log.Text(), "[WARN]"), 0) << plain << ": " << log.Text();
  }
}

// The test command runs this on Windows with the user's locale set to
// Brazilian Portuguese and names it in HRM_EXPECTED_LOCALE; the language
// comes from the system's setting and ICU's data built into the program.
TEST(GetLocale, FromTheSystemsLocaleSetting) {
  auto expected = platform::GetEnv("HRM_EXPECTED_LOCALE");
  if (!expected) GTEST_SKIP() << "HRM_EXPECTED_LOCALE is not set";
  // Checks the system's answer on its own first, so a wrong setting can be told from a wrong
  // match.
  EXPECT_EQ(platform::UserLocale().value_or("none"), *expected);
  EXPECT_EQ(GetLocale(), "pt");
}

}  // namespace
}  // namespace util
