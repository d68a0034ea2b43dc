// The data folder below a user folder whose name no Windows code page spells:
// the endpoint overrides, the autostart marker and file digests still reach
// their files. Runs on every system (under wine for Windows).

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/test_support.h"
#include "util/autostart.h"
#include "util/digest.h"
#include "util/endpoints.h"

namespace util {
namespace {

using platform::testing::NonAsciiDataFolder;

TEST(NonAsciiDataFolder, EndpointOverridesAreRead) {
  {
    NonAsciiDataFolder data;
    data.Write("endpoints.json", R"({"wallet_backend": "http://127.0.0.1:9/wallet/"})");
    ReloadEndpointsForTest();
    EXPECT_EQ(Endpoint(endpoint::kWalletBackend), "http://127.0.0.1:9/wallet/");
    EXPECT_EQ(EndpointsLoadError(), "");
  }
  ReloadEndpointsForTest();
}

TEST(NonAsciiDataFolder, TheAutoStartMarkerFollowsTheProgram) {
  NonAsciiDataFolder data;
  // The Linux registration goes to the XDG folder; Windows ignores this.
  platform::testing::SetEnv("XDG_CONFIG_HOME", data.Path("config"));
  const std::string before = data.Path("old") + "/tessle-hrm";
  const std::string after = data.Path("new") + "/tessle-hrm";
  data.Write(kAutoStartMarker, before);
  ASSERT_TRUE(platform::RegisterAutoStart(kAutoStartName, kAutoStartDisplayName, before));

  // A moved program moves its registration and notes where it is now.
  InitAutoStart(after);
  EXPECT_EQ(data.Read(kAutoStartMarker), after);
  EXPECT_TRUE(GetAutoStart());

  EXPECT_EQ(SetAutoStart(false), "");
  EXPECT_EQ(data.Read(kAutoStartMarker), std::nullopt);
  EXPECT_EQ(SetAutoStart(true), "");
  EXPECT_EQ(data.Read(kAutoStartMarker), after);
  EXPECT_TRUE(FileExists(data.Path(kAutoStartMarker)));
  EXPECT_EQ(SetAutoStart(false), "");
  platform::testing::UnsetEnv("XDG_CONFIG_HOME");
}

TEST(NonAsciiDataFolder, FilesAreDigested) {
  NonAsciiDataFolder data;
  data.Write("download", "abc");
  auto sum = ShaSum(data.Path("download"));
  ASSERT_TRUE(sum) << sum.error().text;
  EXPECT_EQ(HexDigest(*sum), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace util
