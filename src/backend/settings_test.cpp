/*
 * Runs the settings table and the backend's setters against a real "settings.db" in a temporary
 * data folder. A test usually writes the store's records first, then opens a Backend or a bare
 * Settings on them, and compares both the values read and the raw bytes of the file. The byte
 * comparison shows that a refused or failed write has left nothing behind. Backends opened with
 * `true` play the second copy of the program, which reads defaults and stores nothing.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <variant>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/backend.h"
#include "backend/settings_table.h"
#include "kvstore/store.h"
#include "shell/shell.h"

namespace backend {
namespace {

namespace fs = std::filesystem;

// Each test starts with an empty data folder, found by the backend through the APPDATA variable. A
// test that needs stored values must write them before it opens the backend.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folders. Tests
    // within one process share the path, so it is cleared before use as well as after.
    appdata_ = fs::temp_directory_path() / ("hrm-settings-" + std::to_string(getpid()));
    fs::remove_all(appdata_);
    fs::create_directories(dir());
    setenv("APPDATA", appdata_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(appdata_); }
  fs::path dir() const { return appdata_ / "tessle-hrm"; }
  // Replaces the whole file with one "set" record for each pair, bypassing the table. That is how
  // a test gets values into the store that Settings::Set would refuse.
  void writeSettings(std::initializer_list<std::pair<std::string, std::string>> values) {
    std::ofstream out(dir() / "settings.db", std::ios::binary);
    for (const auto& [k, v] : values) out << kvstore::EncodeRecord({"set", k, v});
  }
  // The raw bytes, read in binary mode, so that even an appended record that changes no value
  // would show.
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
  // The script writes to a temporary name and then renames it, so the file the test waits for is
  // complete as soon as it exists. The bar printed after each argument shows how many there were.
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
  // One path and one bar: the opener was given the data folder as its single argument.
  EXPECT_EQ(given, dir().string() + "|");
  (*b)->SetLinksOpenInPage(true);
  EXPECT_EQ((*b)->OpenLogFolder(), (dir() / "debug.log").string());
  // The environment belongs to the whole process, so later tests would otherwise look for programs
  // in a folder that TearDown has removed.
  setenv("PATH", savedPath.c_str(), 1);
}

// Every key once, its default among the values it accepts.
TEST(SettingsTable, EveryKeyOnceWithADefaultItAccepts) {
  std::set<std::string_view> keys;
  for (const auto& row : AllSettings()) {
    // The insert reports false for a key already in the set, which is how a duplicate shows.
    EXPECT_TRUE(keys.insert(KeyOf(row)).second) << KeyOf(row);
    // The variants hold pointers, so this asks for the very same row and not just for one with
    // equal contents.
    EXPECT_EQ(FindSetting(KeyOf(row)), row);
    std::visit(
        [](const auto* s) {
          using Row = std::decay_t<decltype(*s)>;
          if constexpr (std::is_same_v<Row, IntegerSetting>) {
            EXPECT_TRUE(s->lowest <= s->fallback && s->fallback <= s->highest) << s->key;
          } else if constexpr (std::is_same_v<Row, TextSetting>) {
            // An empty default is let through without asking `accepts`, just as ParseText does.
            EXPECT_TRUE(s->fallback.empty() || s->accepts(s->fallback)) << s->key;
          }
        },
        row);
  }
  // Keys are matched with their case: the stored key is "testnet".
  EXPECT_FALSE(FindSetting("Testnet"));
}

// A signed decimal integer and nothing else, one sign at most, within the
// setting's limits.
TEST(SettingsTable, IntegersParseStrictlyWithinTheirLimits) {
  // The narrow range separates two failures: 9223372036854775807 fits 64 bits but is above 100,
  // while 99999999999999999999 does not fit at all.
  const IntegerSetting wide{"wide", 0, -100, 100};
  struct Case {
    const char* stored;
    std::optional<std::int64_t> want;
  } cases[] = {{"12", 12},       {"-7", -7},          {"+5", 5},     {" 2", std::nullopt}, {"2x", std::nullopt},
               {"", std::nullopt}, {"+-5", std::nullopt}, {"++5", std::nullopt}, {"+", std::nullopt},
               {"100", 100},     {"101", std::nullopt}, {"-101", std::nullopt},
               {"9223372036854775807", std::nullopt}, {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseInteger(wide, c.stored), c.want) << c.stored;
}

// What the page and the program read from a store holding these texts: a
// truth is "1" or "0", and anything a setting does not accept is its default.
TEST_F(SettingsTest, StoredTextsReadAsTheirKindsOrAsDefaults) {
  writeSettings({{"testnet", "true"},
                 {"debugging", "1"},
                 {"enableIntegrated", "0"},
                 {"pool", " 2"},
                 {"pagePort", "2x"},
                 {"tempGuard", "1"},
                 {"tempGuardLimit", "1000"},
                 {"tempGuardResume", ""},
                 {"pauseIdleMinutes", "9223372036854775807"},
                 {"language", "fi"},
                 {"metricsAddress", "rig.example:9464"},
                 {"metricsToken", "short"}});
  auto b = Backend::NewBackend(false);
  ASSERT_TRUE(b) << b.error().text;
  const Settings& stored = (*b)->StoredSettings();
  // The stored text is "true", which is not one of the two stored forms, so the default applies.
  EXPECT_FALSE(stored.Get(setting::kTestnet));
  EXPECT_TRUE(stored.Get(setting::kDebugging));
  EXPECT_FALSE(stored.Get(setting::kEnableIntegrated));
  EXPECT_FALSE(stored.Get(setting::kClosedSource));
  // The leading space makes " 2" no integer at all, so the choice reads as 0 and not as 2.
  EXPECT_EQ(stored.Get(setting::kPool), 0);
  EXPECT_EQ(stored.Get(setting::kPagePort), 0);
  EXPECT_EQ(stored.Get(setting::kTempGuardLimit), 80);
  EXPECT_EQ(stored.Get(setting::kTempGuardResume), 70);
  EXPECT_EQ(stored.Get(setting::kPauseIdleMinutes), 5);
  EXPECT_EQ(stored.Get(setting::kLanguage), "");
  EXPECT_EQ(stored.Get(setting::kMetricsAddress), "127.0.0.1:9464");
  EXPECT_EQ(stored.Get(setting::kMetricsToken), "");
  // Each value falls back on its own: the guard stays enabled from its valid "1", while the limit
  // of 1000 and the empty resume text give 80 and 70.
  EXPECT_EQ((*b)->GetTemperatureGuard(), (nlohmann::json{{"enabled", true}, {"limit", 80}, {"resume", 70}}));
  EXPECT_EQ((*b)->GetIdlePause()["minutes"], 5);
}

// Each value within its own limits, but the resume temperature too close to
// the limit: the pair reads as its defaults.
TEST_F(SettingsTest, AGuardPairTooCloseReadsAsTheDefaults) {
  // The gap is only 60 - 58 = 2 degrees. The table checks each row alone and cannot see this;
  // GetTemperatureGuard is where the pair is judged. The switch itself stays on.
  writeSettings({{"tempGuard", "1"}, {"tempGuardLimit", "60"}, {"tempGuardResume", "58"}});
  auto b = Backend::NewBackend(false);
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ((*b)->GetTemperatureGuard(), (nlohmann::json{{"enabled", true}, {"limit", 80}, {"resume", 70}}));
}

TEST_F(SettingsTest, WritesAppendTheirTextFormAndRefuseWhatTheTableDoesNotAccept) {
  // Settings is opened directly, without a backend, so the file holds only the records this test
  // causes.
  auto settings = Settings::Open((dir() / "settings.db").string());
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_TRUE(settings->Set(setting::kTestnet, true));
  EXPECT_TRUE(settings->Set(setting::kPool, 5));
  EXPECT_TRUE(settings->Set(setting::kTestnet, false));
  EXPECT_TRUE(settings->Write(SettingsChange().Set(setting::kLanguage, "ja").Set(setting::kPauseIdleMinutes, 7)));
  EXPECT_TRUE(settings->Clear(&setting::kLanguage));
  // The expected file is a log: "testnet" appears twice, as a later write is appended and does not
  // replace the earlier record, and clearing the language adds a "del" record.
  const std::string written = kvstore::EncodeRecord({"set", "testnet", "1"}) +
                              kvstore::EncodeRecord({"set", "pool", "5"}) +
                              kvstore::EncodeRecord({"set", "testnet", "0"}) +
                              kvstore::EncodeRecord({"set", "language", "ja"}) +
                              kvstore::EncodeRecord({"set", "pauseIdleMinutes", "7"}) +
                              kvstore::EncodeRecord({"del", "language"});
  EXPECT_EQ(settingsFile(), written);
  EXPECT_FALSE(settings->Get(setting::kTestnet));
  EXPECT_EQ(settings->Get(setting::kPool), 5);
  EXPECT_EQ(settings->Get(setting::kPauseIdleMinutes), 7);

  // Nothing of a change with one refused value is written.
  auto refused = settings->Write(SettingsChange().Set(setting::kTempGuard, true).Set(setting::kTempGuardLimit, 1000));
  // The first value of the change, the guard's switch, was valid by itself, yet the unchanged file
  // below shows that it was not stored either.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "tempGuardLimit takes a whole number from 50 to 100, not 1000");
  EXPECT_FALSE(settings->Set(setting::kLanguage, "fi"));
  EXPECT_FALSE(settings->Set(setting::kMetricsAddress, "rig.example:9464"));
  EXPECT_EQ(settingsFile(), written);

  // By name and as text, as a command line gives them.
  struct Case {
    const char* key;
    const char* text;
    // Whether the write is expected to succeed.
    bool stored;
  } cases[] = {{"debugging", "1", true},   {"debugging", "yes", false}, {"pagePort", "8080", true},
               {"pagePort", "65536", false}, {"pagePort", "80x", false}, {"language", "de", true},
               {"metricsAddress", "0.0.0.0:9100", true}};
  for (const auto& c : cases) {
    auto row = FindSetting(c.key);
    ASSERT_TRUE(row) << c.key;
    EXPECT_EQ(settings->SetFromText(*row, c.text).has_value(), c.stored) << c.key << "=" << c.text;
  }
  // The refused "yes" came after the accepted "1" and has not disturbed it; likewise 65536 and
  // "80x" leave the port at 8080.
  EXPECT_EQ(settings->TextOf(*FindSetting("debugging")), "1");
  EXPECT_EQ(settings->TextOf(*FindSetting("pagePort")), "8080");
  EXPECT_EQ(settings->TextOf(*FindSetting("language")), "de");
  // No case has stored this one, so its text comes from the default.
  EXPECT_EQ(settings->TextOf(*FindSetting("tempGuardLimit")), "80");
}

// The file holds values that differ from the defaults, so a second copy that read it would be
// noticed. Its setters answer "" as if they had stored something, and the file must stay the same
// byte for byte.
TEST_F(SettingsTest, ASecondCopyReadsDefaultsAndWritesNothing) {
  writeSettings({{"testnet", "1"}, {"pool", "3"}, {"pauseIdleMinutes", "9"}});
  std::string before = settingsFile();
  auto b = Backend::NewBackend(true);
  ASSERT_TRUE(b);
  EXPECT_TRUE((*b)->AlreadyRunning());
  EXPECT_FALSE((*b)->GetTestnet());
  EXPECT_EQ((*b)->StoredSettings().Get(setting::kPool), 0);
  EXPECT_EQ((*b)->GetIdlePause()["minutes"], 5);
  EXPECT_EQ((*b)->SetDebugging(true), "");
  EXPECT_EQ((*b)->SetPool(4), "");
  EXPECT_EQ((*b)->SetIdlePause(true, 3), "");
  EXPECT_EQ(settingsFile(), before);
}

TEST_F(SettingsTest, ADamagedStoreIsTheBackendsError) {
  // A well-formed record whose command is neither "set" nor "del". Opening must fail with the
  // store's error and not start with defaults.
  std::ofstream(dir() / "settings.db", std::ios::binary) << "*1\r\n$3\r\nget\r\n";
  auto b = Backend::NewBackend(false);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text, "invalid database");
}

TEST_F(SettingsTest, TheChosenLanguageOutranksTheSystemsAndIsKept) {
  // LC_ALL and LC_MESSAGES take precedence over LANG, so both must be gone for the German locale
  // to decide.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANG", "de_DE.UTF-8", 1);
  {
    auto b = Backend::NewBackend(false);
    ASSERT_TRUE(b);
    // GetLanguage gives the stored choice and GetLocale the language in effect, so with no choice
    // the two differ.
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
    // This is a new backend on the same file, opened after the first one was destroyed, so "ja"
    // can only have come from the store.
    EXPECT_EQ((*b)->GetLocale(), "ja");
    (*b)->SetLanguage("");
    EXPECT_EQ((*b)->GetLanguage(), "");
    EXPECT_EQ((*b)->GetLocale(), "de");
  }
  // A stored code this build has no texts for is no choice.
  writeSettings({{"language", "fi"}});
  // The unsupported "fi" was put into the file directly, as SetLanguage would have ignored it.
  auto b = Backend::NewBackend(false);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->GetLanguage(), "");
  EXPECT_EQ((*b)->GetLocale(), "de");
}

TEST_F(SettingsTest, TheFirstCopyRemovesLeftoversOfInterruptedWritesAndNothingElse) {
  // Names that end in ".tmp", or in ".tmp-" followed by two numbers.
  const char* leftovers[] = {"keyfile.hex.tmp-4242-0", "keyfile.hex.bak-20261222T094000Z.tmp-4242-1",
                             "keyfile.hex.bak-20261222T094000Z-2.tmp-7-12", "settings.db.tmp", "tracking.tmp"};
  // Near misses that must survive: a tail that is not two numbers, more text after the numbers,
  // nothing before ".tmp", and a finished backup of the key file.
  const char* kept[] = {"keyfile.hex", "keyfile.hex.bak-20261222T094000Z", "settings.db.torn", "notes.tmp-x",
                        "a.tmp-1-2.txt", ".tmp", "unique_id"};
  for (const char* name : leftovers) std::ofstream(dir() / name) << "sealed key copy";
  for (const char* name : kept) std::ofstream(dir() / name) << "keep";
  // A folder with a matching name must be left alone too.
  fs::create_directories(dir() / "folder.tmp");

  // A second copy runs while the first may be in the middle of a write.
  ASSERT_TRUE(Backend::NewBackend(true));
  for (const char* name : leftovers) EXPECT_TRUE(fs::exists(dir() / name)) << name;

  // Only the first copy cleans up, and it has done so by the time NewBackend returns.
  ASSERT_TRUE(Backend::NewBackend(false));
  for (const char* name : leftovers) EXPECT_FALSE(fs::exists(dir() / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(dir() / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir() / "folder.tmp"));
}

TEST_F(SettingsTest, ASettingThatCannotBeWrittenIsReportedAndLeftAsItWas) {
  writeSettings({{"pool", "3"}});
  auto b = Backend::NewBackend(false);
  ASSERT_TRUE(b) << b.error().text;
  // Bind hands over each handler with its name. Calling them through this map takes the same way
  // as the page, with JSON arguments and a JSON answer.
  std::map<std::string, shell::Handler> page;
  (*b)->Bind([&page](const std::string& name, shell::Handler handler) { page[name] = std::move(handler); });
  const std::string before = settingsFile();
  {
    // As on a full disk: no append fits.
    std::signal(SIGXFSZ, SIG_IGN);
    // Ignoring the signal makes a write beyond the limit fail with the error "File too large"; its
    // default action would end the test process.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit full = old;
    // The limit is the file's present size, so one more byte is too many. Only the soft limit is
    // lowered, which lets the process raise it again afterwards.
    full.rlim_cur = before.size();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    // The values differ from those in effect. SetPool and SetTestnet answer "" without writing
    // when nothing would change, so a pool of 3 here would hide the failure.
    struct Case {
      const char* name;
      nlohmann::json args;
    } cases[] = {
        {"SetDebugging", {true}},
        {"SetEnableIntegrated", {true}},
        {"SetClosedSource", {true}},
        {"SetTestnet", {true}},
        {"SetPool", {5}},
        {"SetSkipTesshashExtendedVerify", {true}},
        {"SetLanguage", {"de"}},
        {"SetPagePort", {8080}},
        {"SetTemperatureGuard", {true, 75, 65}},
        {"SetIdlePause", {true, 3}},
        {"SetMetrics", {false, "127.0.0.1:9100"}},
    };
    // The answers are collected first and checked once the old limit is back, because an assertion
    // that ended the test in between would leave the limit on the whole process.
    std::vector<nlohmann::json> answers;
    for (const auto& c : cases) answers.push_back(page.at(c.name)(c.args));
    setrlimit(RLIMIT_FSIZE, &old);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      ASSERT_TRUE(answers[i].is_string()) << cases[i].name << ": " << answers[i].dump();
      EXPECT_NE(answers[i].get<std::string>().find("File too large"), std::string::npos)
          << cases[i].name << ": " << answers[i].dump();
    }
  }
  // The getters show that a failed write has not changed the values in memory either: the network
  // is still the main one and the pool still 3.
  EXPECT_FALSE((*b)->GetDebugging());
  EXPECT_FALSE((*b)->GetEnableIntegrated());
  EXPECT_FALSE((*b)->GetTestnet());
  EXPECT_EQ((*b)->GetPool(), 3);
  EXPECT_EQ((*b)->GetLanguage(), "");
  EXPECT_EQ((*b)->GetPagePort(), 0);
  EXPECT_EQ((*b)->GetTemperatureGuard()["enabled"], false);
  EXPECT_EQ((*b)->GetIdlePause()["minutes"], 5);
  EXPECT_EQ(settingsFile(), before);
  EXPECT_EQ((*b)->GetMetrics().Address, "127.0.0.1:9464");

  // With room again the same calls store their values and answer "".
  EXPECT_EQ(page.at("SetDebugging")({true}), "");
  // The same backend object goes on working, so a failed append does not spoil the open store.
  EXPECT_TRUE((*b)->GetDebugging());
  EXPECT_EQ(page.at("SetPool")({5}), "");
  EXPECT_EQ((*b)->GetPool(), 5);
  // A second copy keeps nothing and has nothing to report.
  auto second = Backend::NewBackend(true);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->SetDebugging(false), "");
}

TEST_F(SettingsTest, APoolOfTheOtherNetworkIsRefusedAndTheChoiceKept) {
  // Pool 5 is stored up front because with no stored choice GetPool would pick one at random.
  writeSettings({{"pool", "5"}});
  auto b = Backend::NewBackend(false);
  ASSERT_TRUE(b) << b.error().text;
  // The test network's only pool, and an id no list has: refused on the main network.
  for (int id : {1, 0, 42}) {
    EXPECT_EQ((*b)->SetPool(id), "pool " + std::to_string(id) + " is not one of this network's pools") << id;
    EXPECT_EQ((*b)->GetPool(), 5) << id;
  }
  EXPECT_EQ((*b)->SetPool(4), "");
  EXPECT_EQ((*b)->GetPool(), 4);
  // On the test network the main network's pools are refused, and the way back keeps the choice.
  ASSERT_EQ((*b)->SetTestnet(true), "");
  // The stored choice is still 4, which this network's list lacks, so GetPool answers with the
  // first pool listed, 1.
  EXPECT_EQ((*b)->GetPool(), 1);
  EXPECT_EQ((*b)->SetPool(4), "pool 4 is not one of this network's pools");
  // Pool 1 is already what GetPool answers, so SetPool returns before it stores anything. That is
  // why the 4 is still there after the switch back.
  EXPECT_EQ((*b)->SetPool(1), "");
  ASSERT_EQ((*b)->SetTestnet(false), "");
  EXPECT_EQ((*b)->GetPool(), 4);
}

}  // namespace
}  // namespace backend
