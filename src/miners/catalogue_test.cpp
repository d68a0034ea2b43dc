#include <httplib.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "miners/adapters.h"
#include "miners/miners.h"
#include "miners/runner_testing.h"
#include "util/endpoints.h"
#include "util/util.h"
#include "world.h"
#include "world_testing.h"

namespace miners {
namespace {

using nlohmann::json;

// Unknown members such as "extra" are ignored, and entries are never dropped for missing ones:
// five objects give five binaries in the same order, even for {}.
TEST(Catalogue, ReadsEntriesWithKeysInAnyCase) {
  auto doc = json::parse(R"([
    {"platform": "windows", "gpuplatform": "NVIDIA", "url": "https://x/ccminer.zip",
     "minerPreRequisites": ["msvcrt2013", 7, "nvidiadriverlinux"], "sha256": "AB", "mainExecutableName": "ccminer.exe",
     "closedSource": false, "testnet": true, "multiGPUMiner": true, "enableIntegrated": true, "extra": {"a": 1}},
    {"PLATFORM": "linux", "GpuPlatform": "AMD", "URL": "u", "SHA256": "cd", "MAINEXECUTABLENAME": "lyclMiner",
     "ClosedSource": true, "TESTNET": false},
    {"gpuplatform": "INTEL", "closedSource": "yes", "sha256": 12},
    {"gpuplatform": "Nvidia"},
    {}
  ])");
  auto list = ParseMinerBinaries(doc);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].Platform, "windows");
  EXPECT_EQ(list[0].Url, "https://x/ccminer.zip");
  // The 7 in the list is skipped by itself; the strings on both sides of it stay.
  EXPECT_EQ(list[0].Prerequisites, (std::vector<std::string>{"msvcrt2013", "nvidiadriverlinux"}));
  EXPECT_EQ(list[0].Hash, "AB");
  EXPECT_EQ(list[0].MainExecutableName, "ccminer.exe");
  EXPECT_TRUE(list[0].Testnet && list[0].MultiGPUMiner && list[0].EnableIntegrated);
  EXPECT_FALSE(list[0].ClosedSource);
  EXPECT_EQ(list[0].GPUType, util::GPUTypeNVIDIA);
  EXPECT_EQ(list[1].Platform, "linux");
  EXPECT_EQ(list[1].Hash, "cd");
  EXPECT_EQ(list[1].MainExecutableName, "lyclMiner");
  EXPECT_TRUE(list[1].ClosedSource);
  EXPECT_EQ(list[1].GPUType, util::GPUTypeAMD);
  // Members of another type leave their field empty.
  EXPECT_EQ(list[2].GPUType, util::GPUTypeIntel);
  EXPECT_FALSE(list[2].ClosedSource);
  EXPECT_EQ(list[2].Hash, "");
  // Only keys ignore case. The value "Nvidia" is not "NVIDIA", so it falls to the same type as an
  // absent platform.
  EXPECT_EQ(list[3].GPUType, util::GPUTypeOther);
  EXPECT_EQ(list[4].GPUType, util::GPUTypeOther);
  EXPECT_TRUE(list[4].Prerequisites.empty());
}

TEST(Catalogue, AnythingButAnArrayOfObjectsIsEmpty) {
  for (const char* text : {"[]", "{}", R"({"platform": "windows"})", "[1, 2]", R"(["x", {"platform": "linux"}])",
                           "null", "\"miners\""}) {
    EXPECT_TRUE(ParseMinerBinaries(json::parse(text)).empty()) << text;
  }
}

TEST(Catalogue, AnElementThatIsNoObjectEndsTheListAndKeepsWhatCameBefore) {
  struct Case {
    const char* text;
    std::vector<std::string> platforms;
  } cases[] = {
      {R"([{"platform": "linux"}, "x"])", {"linux"}},
      {R"([{"platform": "linux"}, {"platform": "windows"}, null, {"platform": "mac"}])", {"linux", "windows"}},
      {R"([{"platform": "linux"}, [], {"platform": "windows"}])", {"linux"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> platforms;
    for (const auto& b : ParseMinerBinaries(json::parse(c.text))) platforms.push_back(b.Platform);
    EXPECT_EQ(platforms, c.platforms) << c.text;
  }
}

// Each test gets its own server and home directory, so documents and answers set in one test don't
// reach the next.
class CatalogueFromWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("APPDATA", (home_.Path() / "appdata").c_str(), 1);
    world::testing::StartForProgram(world_);
  }
  // Replaces the body the server gives for the catalogue. A failed ASSERT here returns from this
  // helper only, so the calling test goes on and fails again at its own checks.
  void document(const std::string& body) {
    httplib::Client client(world_.Host(), world_.Port());
    ASSERT_TRUE(client.Post("/control/catalogue/document", body, "text/plain"));
  }
  runnertest::TempDir home_;
  world::World world_;
};

TEST_F(CatalogueFromWorld, PublishedCatalogueListsTheFakeMiners) {
  auto list = GetMinerBinaries();
  int linux = 0;
  for (const auto& b : list) {
    if (b.Platform != "linux") continue;
    ++linux;
    // A SHA-256 hash is 32 bytes, which makes 64 hex digits.
    EXPECT_EQ(b.Hash.size(), 64u);
    // A published name without an adapter could never be run, as NewBinaryRunner would refuse it.
    EXPECT_TRUE(ImplFactoryFor(b.MainExecutableName)) << b.MainExecutableName;
  }
  EXPECT_EQ(linux, 2 * 7);  // seven vendor rows, each for mainnet and testnet
}

// Each kind of failure must keep its own wording. The causes begin with ")" because the message
// puts the address in parentheses ahead of them.
TEST_F(CatalogueFromWorld, AnUnreadableCatalogueSaysWhy) {
  struct Case {
    const char* document;
    int status;
    const char* location;
    const char* cause;
  };
  // A lone object and an empty array share one cause, since both parse as JSON but yield no
  // binaries. For the 404 row the status decides and the body is not judged as a list.
  const Case cases[] = {
      {"not json at all", 200, "", ") is not a list the program can read: "},
      {"{\"platform\": \"linux\"}", 200, "", ") names no miner program the program can read."},
      {"[]", 200, "", ") names no miner program the program can read."},
      {"404: Not Found", 404, "", ") could not be fetched: the server answered HTTP 404."},
      // A redirect is followed, and the error says where it led.
      {"<html>Moved</html>", 301, "http://127.0.0.1:9/elsewhere.json",
       ") could not be fetched: http://127.0.0.1:9/elsewhere.json: "},
      {"<html>Moved</html>", 302, "", ") has moved elsewhere (HTTP 302)."},
  };
  httplib::Client client(world_.Host(), world_.Port());
  for (const auto& c : cases) {
    document(c.document);
    // Status and location are sent anew for each row, so a redirect or error from the row before
    // can't carry over.
    nlohmann::json answer = {{"status", c.status}, {"location", c.location}};
    ASSERT_TRUE(client.Post("/control/catalogue/answer", answer.dump(), "application/json"));
    auto fetched = FetchMinerBinaries();
    ASSERT_FALSE(fetched) << c.document;
    EXPECT_TRUE(fetched.error().text.starts_with("The list of miner programs (http://")) << fetched.error().text;
    EXPECT_NE(fetched.error().text.find(c.cause), std::string::npos) << fetched.error().text;
  }
  // With the server gone the connection itself fails. The text after the colon is left unchecked
  // here.
  world_.Stop();
  auto unreachable = FetchMinerBinaries();
  ASSERT_FALSE(unreachable);
  EXPECT_NE(unreachable.error().text.find(") could not be fetched: "), std::string::npos) << unreachable.error().text;
}

// The same bad documents as above, and an empty body, give the caller an empty list with no error
// to handle.
TEST_F(CatalogueFromWorld, UnreadableCatalogueIsEmpty) {
  for (const char* body : {"not json at all", "{\"platform\": \"linux\"}", "[]", ""}) {
    document(body);
    EXPECT_TRUE(GetMinerBinaries().empty()) << body;
  }
  world_.Stop();
  EXPECT_TRUE(GetMinerBinaries().empty());
}

// The beginning of the name decides, and case counts: "lyclanything" is accepted while
// "TeamRedMiner.exe" is not, because its prefix is expected in lower case.
TEST(NewBinaryRunner, ExecutableNameChoosesTheAdapter) {
  using Make = std::unique_ptr<MinerImpl> (*)(BinaryRunner&);
  struct Case {
    const char* name;
    Make expected;  // null: no adapter
  };
  for (auto [name, expected] : {Case{"ccminer-x64.exe", NewCCMinerImpl}, Case{"teamredminer.exe", NewTeamRedMinerImpl},
                                Case{"CryptoDredge.exe", NewCryptoDredgeMinerImpl},
                                Case{"lyclMiner.exe", NewLyclMinerImpl}, Case{"lyclanything", NewLyclMinerImpl},
                                Case{"TesshashMiner.exe", NewTesshashMinerImpl}, Case{"TeamRedMiner.exe", nullptr},
                                Case{"cryptodredge.exe", nullptr}, Case{"xmrig", nullptr}, Case{"", nullptr}}) {
    MinerBinary b;
    b.MainExecutableName = name;
    auto runner = NewBinaryRunner(b, nullptr);
    ASSERT_EQ(runner.has_value(), expected != nullptr) << name;
    if (!expected) {
      EXPECT_EQ(runner.error().text, "Could not determine implementation for miner binary");
      continue;
    }
    // A second adapter is built directly on the same runner, and typeid on both dereferenced
    // objects compares their dynamic types behind the MinerImpl interface.
    auto reference = expected(**runner);
    EXPECT_EQ(typeid((*runner)->Impl()), typeid(*reference)) << name;
    EXPECT_EQ((*runner)->Binary().MainExecutableName, name);
    // A new runner is idle and has no rate yet. Given no directory, it takes the program's default
    // data directory.
    EXPECT_FALSE((*runner)->IsRunning());
    EXPECT_EQ((*runner)->HashRate(), 0u);
    EXPECT_EQ((*runner)->DataDirectory(), util::DataDirectory());
  }
}

}  // namespace
}  // namespace miners
