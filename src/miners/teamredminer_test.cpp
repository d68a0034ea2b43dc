/*
 * Checks the command line, the parsing of listing and rate lines, and the totals built from them.
 * Most tests hand lines straight to ParseOutput and compare the stored state, while the last two
 * run a fake program so that its output reaches the parser through the runner.
 */
#include "miners/teamredminer.h"

#include <gtest/gtest.h>

#include "miners/adapter_testing.h"
#include "miners/adapters.h"

namespace miners {
namespace {

using adaptertest::AdapterRunner;
using adaptertest::Feed;

TEST(TeamRedMinerImpl, ArgumentsNameAlgorithmAndPool) {
  AdapterRunner r(NewTeamRedMinerImpl);
  BinaryArguments args{"stratum+tcp://127.0.0.1:3333", "TSLaddr", "x", false};
  // The whole vector is compared, so the order counts as well as the values: each option has to be
  // followed directly by its own value.
  EXPECT_EQ(r.Runner().Impl().ConstructCommandlineArgs(args),
            (std::vector<std::string>{"--log_interval=10", "--disable_colors", "-a", "lyra2rev3", "-o",
                                      "stratum+tcp://127.0.0.1:3333", "-u", "TSLaddr", "-p", "x"}));
  EXPECT_TRUE(r.Runner().Impl().Configure(args).has_value());
}

TEST(TeamRedMinerImpl, CountIsTheDetectedDigitItself) {
  struct Case {
    std::string_view line;
    int count;
  };
  const Case cases[] = {
      {"[2019-03-05 10:00:00] Detected 3 devices, listed in pcie bus id order:", 3},
      {"[2019-03-05 10:00:00] Detected 12 devices, listed in pcie bus id order:", 1},
      {"Detected 3 devices, listed in pcie bus id order:", 0},  // no "] " before it
      {"[2019-03-05 10:00:00] Detected 3 devices", 0},          // no "devices, "
      {"[2019-03-05 10:00:00] No AMD OpenCL devices found.", 0},
  };
  // A new runner for each case starts the count at 0, so an expected 0 means that the line stored
  // nothing.
  for (const auto& c : cases) {
    AdapterRunner r(NewTeamRedMinerImpl);
    auto& impl = r.Adapter<TeamRedMinerImpl>();
    impl.ParseOutput(c.line);
    EXPECT_EQ(impl.GPUCount(), c.count) << c.line;
  }
}

TEST(TeamRedMinerImpl, ReadsRateLines) {
  // A nullopt in stored means that the line must leave the rate table empty, which differs from a
  // stored rate of 0.
  struct Case {
    std::string_view line;
    std::optional<std::pair<std::int64_t, std::uint64_t>> stored;
  };
  const Case cases[] = {
      {"[2019-03-05 10:00:00] GPU 2 [64C, fan 40%] lyra2rev3: 25.00Mh/s, avg 24.90Mh/s, pool 25.1Mh/s a:10 r:0 hw:0",
       {{2, 25'000'000}}},
      {"[t] GPU 0 [60C, fan 40%] lyra2rev3: 1.5gh/s, avg 1.4gh/s", {{0, 1'500'000'000}}},
      {"[t] GPU 1 [60C, fan 40%] lyra2rev3: 950.5kh/s, avg 949.0kh/s", {{1, 950'500}}},
      {"[t] GPU 0 [60C] lyra2rev3: 25.00 Mh/s", {{0, 0}}},           // number with a space: 0
      {"[t] GPU 0 lyra2rev3: 25.00Mh/s", std::nullopt},              // no bracket after the index
      {"[t] GPU x [60C] lyra2rev3: 25.00Mh/s", std::nullopt},        // index not an integer
      {"[t] GPU 0 [60C] lyra2rev3 25.00Mh/s", std::nullopt},         // no "lyra2rev3: "
      {"[t] GPU 0 [60C] lyra2rev3: 25.00MH/s", std::nullopt},        // upper-case H
      {"[t] Total                lyra2rev3: 50.00Mh/s", std::nullopt},
      {"[t] GPU [60C] lyra2rev3: 25.00Mh/s", std::nullopt},          // nothing to cut out
  };
  for (const auto& c : cases) {
    AdapterRunner r(NewTeamRedMinerImpl);
    auto& impl = r.Adapter<TeamRedMinerImpl>();
    impl.ParseOutput(c.line);
    RateTable expected;
    // Whole tables are compared, so an entry under a wrong index fails the case just as a wrong
    // rate does.
    if (c.stored) expected[c.stored->first] = c.stored->second;
    EXPECT_EQ(impl.HashRates(), expected) << c.line;
  }
}

// Device 0 reports 10 and then 20 Mh/s, and device 1 reports 5. The second line overwrites the
// first, so the sum is 20 + 5 = 25 Mh/s, not 35.
TEST(TeamRedMinerImpl, LaterLineReplacesDeviceRateAndDevicesAddUp) {
  AdapterRunner r(NewTeamRedMinerImpl);
  auto& impl = r.Runner().Impl();
  Feed(impl, {"[t] GPU 0 [60C] lyra2rev3: 10.00Mh/s", "[t] GPU 0 [60C] lyra2rev3: 20.00Mh/s",
              "[t] GPU 1 [61C] lyra2rev3: 5.00Mh/s"});
  EXPECT_EQ(impl.HashRate(), 25'000'000u);
}

TEST(TeamRedMinerImpl, CountsTheFakeProgramsListing) {
  AdapterRunner r(NewTeamRedMinerImpl, "teamredminer");
  r.Control("DEVICES=3\n");
  // The count can only come from the listing run that this call makes, as no line is fed by hand.
  EXPECT_EQ(r.Runner().Impl().AvailableGPUs(), 3);
}

TEST(TeamRedMinerImpl, ReadsTheFakeProgramsRates) {
  AdapterRunner r(NewTeamRedMinerImpl, "teamredminer");
  r.Control("DEVICES=2\nRATE=1500000000\nEXIT_AFTER=0\n");
  auto& impl = r.Runner().Impl();
  auto status = r.Runner().RunToExit(impl.ConstructCommandlineArgs({"stratum+tcp://127.0.0.1:1", "u", "p", false}));
  ASSERT_TRUE(status.has_value());
  // Two devices at 1500000000 each. The sum is above the signed 32-bit limit, so it also shows
  // that the total is kept in a wider type. It relies on the output having been parsed by the time
  // RunToExit returns.
  EXPECT_EQ(impl.HashRate(), 3'000'000'000u);
}

}  // namespace
}  // namespace miners
