#include "util/endpoints.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/platform.h"
#include "platform/test_support.h"

namespace util {
namespace {

namespace fs = std::filesystem;

// The process id in the folder name keeps test processes running at the same time apart. TearDown
// forgets the table as well as the folder, so that overrides from one test do not reach the next
// user of the table.
class EndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appdata_ = fs::temp_directory_path() / ("hrm-endpoints-" + std::to_string(platform::testing::ProcessId()));
    fs::create_directories(appdata_ / "tessle-hrm");
    platform::testing::SetEnv("APPDATA", platform::PathToUtf8(appdata_));
    ReloadEndpointsForTest();
  }
  void TearDown() override {
    fs::remove_all(appdata_);
    ReloadEndpointsForTest();
  }
  void writeOverrides(const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before the next lookup reads it.
    std::ofstream(appdata_ / "tessle-hrm" / "endpoints.json") << text;
    ReloadEndpointsForTest();
  }
  fs::path appdata_;
};

TEST_F(EndpointsTest, WithoutAFileTheBuiltInAddressesApply) {
  EXPECT_EQ(Endpoint(endpoint::kWalletBackend), "https://wallet.tessle.org/");
  EXPECT_EQ(EndpointList(endpoint::kProxyNodes).size(), 5u);
  // The main host must be one of the listed nodes; in the defaults it is the second.
  EXPECT_EQ(EndpointList(endpoint::kProxyNodes)[1], Endpoint(endpoint::kProxyMainHost));
  EXPECT_EQ(EndpointsLoadError(), "");
}

TEST_F(EndpointsTest, OverridesReplaceTheirRowsOnly) {
  // Two hosts replace five, which shows that a list is not merged with its default.
  writeOverrides(R"({"wallet_backend": "http://127.0.0.1:9/wallet/", "proxy_nodes": ["127.0.0.1", "127.0.0.2"]})");
  EXPECT_EQ(Endpoint(endpoint::kWalletBackend), "http://127.0.0.1:9/wallet/");
  EXPECT_EQ(EndpointList(endpoint::kProxyNodes), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  EXPECT_EQ(Endpoint(endpoint::kTracking), "https://stats.tessle.org/matomo.php");
  EXPECT_EQ(EndpointsLoadError(), "");
}

TEST_F(EndpointsTest, AMalformedFileIsReportedAndIgnoredWhole) {
  const struct {
    const char* name;
    const char* text;
    const char* reason;
  } cases[] = {
      {"not JSON", "{\"wallet_backend\": ", "parse error"},
      {"not an object", "[1, 2]", "expected an object"},
      {"a bad row beside a good one", R"({"wallet_backend": "http://127.0.0.1:9/", "tracking": []})",
       "\"tracking\" must be a string"},
      {"text row given a number", R"({"tracking": 5})", "\"tracking\" must be a string"},
      {"list row given text", R"({"proxy_nodes": "127.0.0.1"})", "\"proxy_nodes\" must be an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeOverrides(c.text);
    // The valid rows of a broken file are not half applied.
    EXPECT_EQ(Endpoint(endpoint::kWalletBackend), "https://wallet.tessle.org/");
    EXPECT_EQ(Endpoint(endpoint::kTracking), "https://stats.tessle.org/matomo.php");
    EXPECT_NE(EndpointsLoadError().find(c.reason), std::string::npos) << EndpointsLoadError();
    EXPECT_NE(EndpointsLoadError().find("endpoints.json"), std::string::npos);
  }
}

// A typo in one key must not send the program to the real services: the
// unknown keys are named, and the rows beside them still point where asked.
TEST_F(EndpointsTest, AnUnknownKeyIsReportedAndIgnoredAlone) {
  writeOverrides(R"({"walet": "x", "wallet_backend": "http://127.0.0.1:9/wallet/",)"
                 R"( "proxy_nodes": ["127.0.0.1"], "trackin": "http://127.0.0.1:9/t"})");
  EXPECT_EQ(Endpoint(endpoint::kWalletBackend), "http://127.0.0.1:9/wallet/");
  EXPECT_EQ(EndpointList(endpoint::kProxyNodes), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(Endpoint(endpoint::kTracking), "https://stats.tessle.org/matomo.php");
  const std::string problem = EndpointsLoadError();
  EXPECT_NE(problem.find("endpoints.json: unknown endpoint \"trackin\", \"walet\" ignored"), std::string::npos)
      << problem;
}

}  // namespace
}  // namespace util
