#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/backend.h"
#include "kvstore/store.h"
#include "shell/shell.h"

namespace backend {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appdata_ = fs::temp_directory_path() / ("hrm-settings-" + std::to_string(getpid()));
    fs::remove_all(appdata_);
    fs::create_directories(dir());
    setenv("APPDATA", appdata_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(appdata_); }
  fs::path dir() const { return appdata_ / "tessle-hrm"; }
  void writeSettings(std::initializer_list<std::pair<std::string, std::string>> values) {
    std::ofstream out(dir() / "settings.db", std::ios::binary);
    for (const auto& [k, v] : values) out << kvstore::EncodeRecord({"set", k, v});
  }
  std::string settingsFile() const {
    std::ifstream in(dir() / "settings.db", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path appdata_;
};

// "Show debug.log": the window shows the data folder in the system's file
// manager (a stand-in opener on PATH notes what it was given); a browser
// is handed the log's path instead.
TEST_F(SettingsTest, ShowingTheLogOpensTheDataFolderOrNamesTheLog) {
  const fs::path bin = appdata_ / "bin";
  const fs::path opened = appdata_ / "opened.txt";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << opened.string() << ".tmp'\n"
                                  << "mv '" << opened.string() << ".tmp' '" << opened.string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
  auto b = Backend::NewBackend(false);
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ((*b)->OpenLogFolder(), "");
  // The opener runs detached: wait for its note, which appears whole (a
  // minute at most, so a broken opener ends the test).
  for (int i = 0; i < 12000 && !fs::exists(opened); ++i) usleep(5000);
  std::ifstream in(opened);
  std::string given((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(given, dir().string() + "|");
  (*b)->SetLinksOpenInPage(true);
  EXPECT_EQ((*b)->OpenLogFolder(), (dir() / "debug.log").string());
  setenv("PATH", savedPath.c_str(), 1);
}

TEST_F(SettingsTest, StoredTextsReadAsTheirKindsOrAsDefaults) {
  writeSettings({{"testnet", "true"}, {"debugging", "1"}, {"enableIntegrated", "0"}, {"pool", " 2"},
                 {"a", "2x"}, {"b", "-7"}, {"c", "12"}, {"d", ""}});
  auto b = Backend::NewBackend(false);
  ASSERT_TRUE(b) << b.error().text;
  struct Truth {
    const char* key;
    bool want;
  };
  for (auto [key, want] : {Truth{"testnet", false}, Truth{"debugging", true}, Truth{"enableIntegrated", false},
                           Truth{"closedsource", false}}) {
    EXPECT_EQ((*b)->getSetting(key), want) << key;
  }
  struct Integer {
    const char* key;
    std::int64_t want;
  };
  for (auto [key, want] : {Integer{"pool", 0}, Integer{"a", 0}, Integer{"b", -7}, Integer{"c", 12}, Integer{"d", 0},
                           Integer{"missing", 0}}) {
    EXPECT_EQ((*b)->getIntSetting(key), want) << key;
  }
}

TEST_F(SettingsTest, WritesAppendTheirTextForm) {
  auto b = Backend::NewBackend(false);
  ASSERT_TRUE(b);
  (*b)->setSetting("testnet", true);
  (*b)->setIntSetting("pool", 5);
  (*b)->setSetting("testnet", false);
  EXPECT_EQ(settingsFile(), kvstore::EncodeRecord({"set", "testnet", "1"}) + kvstore::EncodeRecord({"set", "pool", "5"}) +
                                kvstore::EncodeRecord({"set", "testnet", "0"}));
  EXPECT_FALSE((*b)->GetTestnet());
  EXPECT_EQ((*b)->getIntSetting("pool"), 5);
}

TEST_F(SettingsTest, ASecondCopyReadsDefaultsAndWritesNothing) {
  writeSettings({{"testnet", "1"}, {"pool", "3"}});
  std::string before = settingsFile();
  auto b = Backend::NewBackend(true);
  ASSERT_TRUE(b);
  EXPECT_TRUE((*b)->AlreadyRunning());
  EXPECT_FALSE((*b)->getSetting("testnet"));
  EXPECT_EQ((*b)->getIntSetting("pool"), 0);
  (*b)->setSetting("debugging", true);
  (*b)->setIntSetting("pool", 4);
  EXPECT_EQ(settingsFile(), before);
}

TEST_F(SettingsTest, ADamagedStoreIsTheBackendsError) {
  std::ofstream(dir() / "settings.db", std::ios::binary) << "*1\r\n$3\r\nget\r\n";
  auto b = Backend::NewBackend(false);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text, "invalid database");
}

TEST_F(SettingsTest, TheChosenLanguageOutranksTheSystemsAndIsKept) {
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANG", "de_DE.UTF-8", 1);
  {
    auto b = Backend::NewBackend(false);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->GetLanguage(), "");
    EXPECT_EQ((*b)->GetLocale(), "de");
    (*b)->SetLanguage("ja");
    EXPECT_EQ((*b)->GetLocale(), "ja");
    // Only codes the page has texts for; anything else leaves the choice.
    for (const char* unknown : {"fi", "JA", "ja-JP", "../en", " en"}) (*b)->SetLanguage(unknown);
    EXPECT_EQ((*b)->GetLanguage(), "ja");
  }
  {
    auto b = Backend::NewBackend(false);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->GetLocale(), "ja");
    (*b)->SetLanguage("");
    EXPECT_EQ((*b)->GetLanguage(), "");
    EXPECT_EQ((*b)->GetLocale(), "de");
  }
  // A stored code this build has no texts for is no choice.
  writeSettings({{"language", "fi"}});
  auto b = Backend::NewBackend(false);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->GetLanguage(), "");
  EXPECT_EQ((*b)->GetLocale(), "de");
}

TEST_F(SettingsTest, TheFirstCopyRemovesLeftoversOfInterruptedWritesAndNothingElse) {
  const char* leftovers[] = {"keyfile.hex.tmp-4242-0", "keyfile.hex.bak-20261222T094000Z.tmp-4242-1",
                             "keyfile.hex.bak-20261222T094000Z-2.tmp-7-12", "settings.db.tmp", "tracking.tmp"};
  const char* kept[] = {"keyfile.hex", "keyfile.hex.bak-20261222T094000Z", "settings.db.torn", "notes.tmp-x",
                        "a.tmp-1-2.txt", ".tmp", "unique_id"};
  for (const char* name : leftovers) std::ofstream(dir() / name) << "sealed key copy";
  for (const char* name : kept) std::ofstream(dir() / name) << "keep";
  fs::create_directories(dir() / "folder.tmp");

  // A second copy runs while the first may be in the middle of a write.
  ASSERT_TRUE(Backend::NewBackend(true));
  for (const char* name : leftovers) EXPECT_TRUE(fs::exists(dir() / name)) << name;

  ASSERT_TRUE(Backend::NewBackend(false));
  for (const char* name : leftovers) EXPECT_FALSE(fs::exists(dir() / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(dir() / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir() / "folder.tmp"));
}

TEST_F(SettingsTest, ASettingThatCannotBeWrittenIsReportedAndLeftAsItWas) {
  writeSettings({{"pool", "3"}});
  auto b = Backend::NewBackend(false);
  ASSERT_TRUE(b) << b.error().text;
  std::map<std::string, shell::Handler> page;
  (*b)->Bind([&page](const std::string& name, shell::Handler handler) { page[name] = std::move(handler); });
  const std::string before = settingsFile();
  {
    // As on a full disk: no append fits.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit full = old;
    full.rlim_cur = before.size();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    struct Case {
      const char* name;
      nlohmann::json args;
    } cases[] = {
        {"SetDebugging", {true}},  {"SetEnableIntegrated", {true}}, {"SetClosedSource", {true}},
        {"SetTestnet", {true}},    {"SetPool", {5}},                {"SetSkipTesshashExtendedVerify", {true}},
    };
    std::vector<nlohmann::json> answers;
    for (const auto& c : cases) answers.push_back(page.at(c.name)(c.args));
    setrlimit(RLIMIT_FSIZE, &old);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      ASSERT_TRUE(answers[i].is_string()) << cases[i].name << ": " << answers[i].dump();
      EXPECT_NE(answers[i].get<std::string>().find("File too large"), std::string::npos)
          << cases[i].name << ": " << answers[i].dump();
    }
  }
  EXPECT_FALSE((*b)->GetDebugging());
  EXPECT_FALSE((*b)->GetEnableIntegrated());
  EXPECT_FALSE((*b)->GetTestnet());
  EXPECT_EQ((*b)->GetPool(), 3);
  EXPECT_EQ(settingsFile(), before);

  // With room again the same calls store their values and answer "".
  EXPECT_EQ(page.at("SetDebugging")({true}), "");
  EXPECT_TRUE((*b)->GetDebugging());
  EXPECT_EQ(page.at("SetPool")({5}), "");
  EXPECT_EQ((*b)->GetPool(), 5);
  // A second copy keeps nothing and has nothing to report.
  auto second = Backend::NewBackend(true);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->SetDebugging(false), "");
}

}  // namespace
}  // namespace backend
