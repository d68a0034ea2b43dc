#include "miners/lyclminer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "miners/adapter_testing.h"
#include "miners/adapters.h"

namespace miners {
namespace {

using adaptertest::AdapterRunner;
using adaptertest::CopyThrough;
using adaptertest::Feed;
using adaptertest::ReadFile;

const BinaryArguments kPool{"stratum+tcp://127.0.0.1:3333", "TSLaddr", "secret", false};
// Must equal the writer's output for kPool byte for byte, including the closing blank line.
const std::string kGeneratedConnection =
    "<Connection Url = \"stratum+tcp://127.0.0.1:3333\"\n\tUsername = \"TSLaddr\"\n\tPassword = \"secret\"\n"
    "\tAlgorithm = \"Lyra2REv3\">\n\n";

TEST(LyclMinerImpl, ArgumentIsTheConfigurationFile) {
  AdapterRunner r(NewLyclMinerImpl);
  EXPECT_EQ(r.Runner().Impl().ConstructCommandlineArgs(kPool),
            std::vector<std::string>{r.DataPath("lyclMiner.conf")});
}

// The template's element has no blank line behind it, so the one in the result comes from the
// generated element. Text before and after it must pass unchanged.
TEST(LyclMinerConfigWriter, ReplacesTheConnectionElementUpToTheNextComment) {
  const std::string head = "# lyclMiner configuration\n#\n";
  const std::string connection =
      "<Connection Url = \"stratum+tcp://pool.example.org:3333\"\n"
      "\tUsername = \"user\"\n"
      "\tPassword = \"x\"\n"
      "\tAlgorithm = \"Lyra2REv3\">\n";
  const std::string rest =
      "# Device 0\n"
      "<Device DeviceIndex = \"0\"\n"
      "\tIntensity = \"20\">\n"
      "\n"
      "# Device 1\n"
      "<Device DeviceIndex = \"1\">\n";
  LyclMinerConfigWriter writer(kPool);
  EXPECT_EQ(CopyThrough(writer, head + connection + rest), head + kGeneratedConnection + rest);

  // A template without a connection element gets none added. A new writer is used because the skip
  // state outlives a copy.
  LyclMinerConfigWriter without(kPool);
  EXPECT_EQ(CopyThrough(without, head + rest), head + rest);
}

TEST(LyclMinerImpl, ReadsRateLines) {
  struct Case {
    std::string_view line;
    std::optional<std::pair<std::int64_t, std::uint64_t>> stored;
  };
  const Case cases[] = {
      {"[2019-03-05 10:00:00] Device #0: Lyra2REv3, 1.20 MH/s", {{0, 1'200'000}}},
      {"Device #3: Lyra2REv3, 640.5 kH/s", {{3, 640'500}}},
      {"Device #x: Lyra2REv3, 1.20 MH/s", std::nullopt},
      {"Device #0 Lyra2REv3, 1.20 MH/s", std::nullopt},  // no ":" after the marker
      {"Device #0: Lyra2REv3 1.20 MH/s", std::nullopt},  // no ", "
      {"Device #0: Lyra2REv3, 1.20 MH/s, ok", std::nullopt},
  };
  // Each case gets its own runner, so its table starts empty and a rejected line must leave it so.
  for (const auto& c : cases) {
    AdapterRunner r(NewLyclMinerImpl);
    auto& impl = r.Adapter<LyclMinerImpl>();
    impl.ParseOutput(c.line);
    RateTable expected;
    if (c.stored) expected[c.stored->first] = c.stored->second;
    EXPECT_EQ(impl.HashRates(), expected) << c.line;
  }
  AdapterRunner r(NewLyclMinerImpl);
  // A newer rate replaces the older one of the same device, so the sum is 2.00 + 0.50 MH/s =
  // 2500000.
  Feed(r.Runner().Impl(), {"Device #0: a, 1.00 MH/s", "Device #0: a, 2.00 MH/s", "Device #1: a, 0.50 MH/s"});
  EXPECT_EQ(r.Runner().Impl().HashRate(), 2'500'000u);
}

TEST(LyclMinerImpl, CountsDeviceElementsOfTheFakeProgramsTemplate) {
  AdapterRunner r(NewLyclMinerImpl, "lyclMiner");
  r.Control("DEVICES=3\n");
  EXPECT_EQ(r.Runner().Impl().AvailableGPUs(), 3);
  // The listing is a throwaway file and must be gone after counting.
  EXPECT_FALSE(std::filesystem::exists(r.DataPath("lyclMiner_tmp.conf")));

  // A failed listing run counts as no devices, though the run before it found three.
  r.Control("FAIL_LISTING=2\n");
  EXPECT_EQ(r.Runner().Impl().AvailableGPUs(), 0);
}

TEST(LyclMinerImpl, ConfiguresTheFakeProgramWhichThenMinesWithIt) {
  AdapterRunner r(NewLyclMinerImpl, "lyclMiner");
  r.Control("DEVICES=2\nRATE=1200000\nEXIT_AFTER=0\n");
  auto& impl = r.Runner().Impl();
  ASSERT_TRUE(impl.Configure(kPool).has_value());

  std::string config = ReadFile(r.DataPath("lyclMiner.conf"));
  EXPECT_NE(config.find(kGeneratedConnection), std::string::npos) << config;
  // The template's own pool must not survive next to the generated one.
  EXPECT_EQ(config.find("pool.example.org"), std::string::npos) << config;
  EXPECT_NE(config.find("<Device DeviceIndex = \"1\""), std::string::npos) << config;
  EXPECT_TRUE(std::filesystem::exists(r.DataPath("lyclMiner_tmpl.conf")));

  // RunToExit returns after the last output line was parsed, so the rates are complete: 2 devices
  // at 1200000 each make 2400000.
  auto status = r.Runner().RunToExit(impl.ConstructCommandlineArgs(kPool));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(impl.HashRate(), 2'400'000u);
}

// A profile folder named in two scripts that no legacy code page holds
// together: the program, reading its arguments in that code page, still
// finds every file the command lines name.
TEST(LyclMinerImpl, ListsConfiguresAndMinesBelowAUserFolderBeyondTheCodePage) {
  AdapterRunner r(NewLyclMinerImpl, "lyclMiner", "\u0141ukasz \u0416\u0443\u043a\u043e\u0432");
  r.Control("DEVICES=2\nRATE=1200000\nEXIT_AFTER=0\nEXIT_CODE=0\n");
  auto& impl = r.Runner().Impl();
  EXPECT_EQ(impl.AvailableGPUs(), 2);
  auto configured = impl.Configure(kPool);
  ASSERT_TRUE(configured.has_value()) << configured.error().text;
  auto status = r.Runner().RunToExit(impl.ConstructCommandlineArgs(kPool));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(impl.HashRate(), 2'400'000u);
}

// Exit code 3 has to show up in the message. Without an installed program the launch error comes
// through unchanged.
TEST(LyclMinerImpl, ConfigureReportsAFailedGenerationRun) {
  AdapterRunner r(NewLyclMinerImpl, "lyclMiner");
  r.Control("FAIL_LISTING=3\n");
  auto status = r.Runner().Impl().Configure(kPool);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text, "Was unable to configure lyclMiner. Exit code 3");

  AdapterRunner missing(NewLyclMinerImpl);
  status = missing.Runner().Impl().Configure(kPool);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text, "Cannot find main miner binary in unpack folder");
}

}  // namespace
}  // namespace miners
