// Per-device figures and share counts that the rig view shows, read from
// each program's output lines and from the fake programs' own output.

#include <gtest/gtest.h>

#include "miners/adapter_output.h"
#include "miners/adapter_testing.h"
#include "miners/adapters.h"
#include "miners/ccminer.h"

namespace miners {
namespace {

using adaptertest::AdapterRunner;

TEST(Shares, AcceptedOfTotalLines) {
  struct Case {
    std::string_view line;
    // Accepted and rejected, the latter being the total less the accepted: 9/12 gives {9, 3}.
    // nullopt means that the line holds no usable pair.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> shares;
  };
  // 0/0 is a valid reading and differs from none. The refused lines include a number too large for
  // 64 bits, which must not wrap round into a plausible count.
  const Case cases[] = {
      {"[2019-03-05 10:00:00] accepted: 12/12 (diff 0.012), 41.00 MH/s yes!", {{12, 0}}},
      {"accepted: 9/12 (diff 0.012), 41.00 MH/s booooo", {{9, 3}}},
      {"INFO  - Shares accepted: 3/4 (75%)", {{3, 1}}},
      {"Shares accepted: 0/0", {{0, 0}}},
      {"accepted: 13/12", std::nullopt},  // more accepted than sent
      {"accepted: -1/2", std::nullopt},
      {"accepted: 1/", std::nullopt},
      {"accepted: 1 of 2", std::nullopt},
      {"accepted: 99999999999999999999/99999999999999999999", std::nullopt},
      {"Accepted share", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(adapter::ReadAcceptedOfTotal(c.line), c.shares) << c.line;
}

TEST(Shares, EachAdapterCountsItsProgramsShareLines) {
  struct Case {
    const char* program;
    ImplFactory make;
    std::vector<std::string_view> lines;
    std::size_t devices;
    std::optional<std::uint64_t> accepted, rejected;  // of the program
    // Counts the device rate lines only. The "accepted" lines of ccminer carry a rate too, yet its
    // four lines give 2.
    std::uint64_t rateReports;
  };
  // The programs print running totals, so the newest line replaces the one before: 4/5 and then
  // 5/6 give 5 accepted and 1 rejected, not 9 and 2. For TesshashMiner, cl_device(0) and
  // cu_device(0) are two devices although both have the number 0.
  const Case cases[] = {
      {"ccminer", NewCCMinerImpl,
       {"GPU #0: GeForce GTX 1070, 20.50 MH/s", "GPU #1: GeForce GTX 1070, 20.50 MH/s",
        "accepted: 4/5 (diff 0.012), 41.00 MH/s yes!", "accepted: 5/6 (diff 0.012), 41.00 MH/s yes!"},
       2, 5, 1, 2},
      {"CryptoDredge", NewCryptoDredgeMinerImpl,
       {"INFO  - GPU0 Lyra2v3 12,50MH/s", "INFO  - Shares accepted: 7/7"}, 1, 7, 0, 1},
      {"lyclMiner", NewLyclMinerImpl, {"Device #0: Lyra2REv3, 1.20 MH/s", "Shares accepted: 2/3"}, 1, 2, 1, 1},
      {"TesshashMiner", NewTesshashMinerImpl,
       {"cl_device(0): 950.00 kH/s", "cu_device(0): 1.20 MH/s", "Shares accepted: 8/8"}, 2, 8, 0, 2},
      // No share line yet: the counts are absent, not zero.
      {"ccminer without shares", NewCCMinerImpl, {"GPU #0: GeForce GTX 1070, 20.50 MH/s"}, 1, std::nullopt,
       std::nullopt, 1},
  };
  for (const auto& c : cases) {
    AdapterRunner r(c.make);
    // Lines go straight into the adapter; no process is started here.
    for (auto line : c.lines) r.Runner().Impl().ParseOutput(line);
    auto f = r.Runner().Impl().Figures();
    EXPECT_EQ(f.devices.size(), c.devices) << c.program;
    EXPECT_EQ(f.accepted, c.accepted) << c.program;
    EXPECT_EQ(f.rejected, c.rejected) << c.program;
    EXPECT_EQ(f.rateReports, c.rateReports) << c.program;
  }
}

TEST(Shares, TeamRedMinerCountsPerDevice) {
  AdapterRunner r(NewTeamRedMinerImpl);
  auto& impl = r.Runner().Impl();
  // Device 1 reports before device 0, yet the figures must come out ordered by index. Its second
  // line replaces the first, so 13 shares are expected and not 25.
  impl.ParseOutput("[t] GPU 1 [61C, fan 40%] lyra2rev3: 25.00Mh/s, avg 24.90Mh/s, pool 25.00Mh/s a:12 r:1 hw:0");
  impl.ParseOutput("[t] GPU 0 [60C, fan 40%] lyra2rev3: 25.00Mh/s, avg 24.90Mh/s, pool 25.00Mh/s a:3 r:x hw:0");
  impl.ParseOutput("[t] GPU 1 [61C, fan 40%] lyra2rev3: 25.00Mh/s, avg 24.90Mh/s, pool 25.00Mh/s a:13 r:1 hw:0");
  auto f = impl.Figures();
  ASSERT_EQ(f.devices.size(), 2u);
  EXPECT_EQ(f.devices[0].index, 0);
  EXPECT_EQ(f.devices[0].accepted, std::nullopt);  // "r:x" cannot be read
  EXPECT_EQ(f.devices[1].accepted, 13u);
  EXPECT_EQ(f.devices[1].rejected, 1u);
  // The line with the unreadable share count still counts as a rate report.
  EXPECT_EQ(f.rateReports, 3u);
  EXPECT_EQ(f.accepted, std::nullopt);
}

TEST(Shares, TheFakeProgramsPrintWhatTheAdaptersRead) {
  struct Case {
    const char* program;
    ImplFactory make;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"ccminer", NewCCMinerImpl, {}},
      {"CryptoDredge", NewCryptoDredgeMinerImpl, {}},
      {"teamredminer", NewTeamRedMinerImpl, {}},
  };
  for (const auto& c : cases) {
    AdapterRunner r(c.make, c.program);
    r.Control("DEVICES=1\nEXIT_AFTER=0.25\nINTERVAL_MS=100\nREJECT_EVERY=2\n");
    auto& impl = r.Runner().Impl();
    // RunToExit returns once every output line has been parsed, so the figures can be read without
    // further waiting.
    auto status = r.Runner().RunToExit(impl.ConstructCommandlineArgs({"stratum+tcp://127.0.0.1:1", "u", "p", false}));
    ASSERT_TRUE(status.has_value()) << c.program;
    auto f = impl.Figures();
    ASSERT_EQ(f.devices.size(), 1u) << c.program;
    // Some adapters count shares for the whole program, TeamRedMiner for each device. With a
    // single device both mean the same, so whichever is present is taken.
    auto accepted = f.accepted ? f.accepted : f.devices[0].accepted;
    auto rejected = f.rejected ? f.rejected : f.devices[0].rejected;
    ASSERT_TRUE(accepted && rejected) << c.program;
    EXPECT_GE(*rejected, 1u) << c.program;
    // Lower bounds only, since timing decides how many lines a short run prints.
    EXPECT_GE(*accepted, *rejected) << c.program;
    EXPECT_GE(f.rateReports, 2u) << c.program;
  }
}

// A program that names devices it never listed adds no rows: not one per
// line of a flood, nor any beyond the bound when there was no listing.
TEST(DeviceRates, OnlyTheListedDevicesHaveRows) {
  struct Case {
    const char* name;
    bool listed;
    std::size_t rows;
  };
  for (const Case& c : {Case{"two listed", true, 2}, Case{"no listing", false, adapter::RatesAndShares::kMaxDevices}}) {
    AdapterRunner r(NewCCMinerImpl);
    auto& impl = r.Adapter<CCMinerImpl>();
    if (c.listed) {
      impl.ParseOutput("GPU #0: SM 8.6 GeForce RTX 3070 (8192 MB)");
      impl.ParseOutput("GPU #1: SM 8.6 GeForce RTX 3070 (8192 MB)");
    }
    impl.ParseOutput("GPU #0: GeForce RTX 3070, 20.50 MH/s");
    impl.ParseOutput("GPU #1: GeForce RTX 3070, 20.50 MH/s");
    for (int i = 1; i < 200'000; i++) {
      impl.ParseOutput("GPU #" + std::to_string(i * 7919) + ": GeForce RTX 3070, 20.50 MH/s");
    }
    EXPECT_EQ(impl.Figures().devices.size(), c.rows) << c.name;
    EXPECT_EQ(impl.HashRate(), c.rows * 20'500'000) << c.name;
  }
}

// A device's rate that is not renewed ages out; a renewed one stays.
TEST(DeviceRates, ARateNoLongerReportedAgesOut) {
  using Clock = adapter::RatesAndShares::Clock;
  Clock::time_point now{};
  adapter::RatesAndShares rates([&] { return now; });
  rates.NoteListedDevices(2);
  rates.NoteRate(0, 1000);
  rates.NoteRate(1, 500);
  now += adapter::RatesAndShares::kRateLife / 2;
  rates.NoteRate(1, 700);
  EXPECT_EQ(rates.Sum(), 1700u);
  now += adapter::RatesAndShares::kRateLife / 2;
  EXPECT_EQ(rates.Sum(), 700u) << "device 0 said nothing for the rate's life";
  ASSERT_EQ(rates.Figures().devices.size(), 1u);
  EXPECT_EQ(rates.Figures().devices[0].index, 1);
  now += adapter::RatesAndShares::kRateLife;
  EXPECT_EQ(rates.Sum(), 0u);
  EXPECT_TRUE(rates.Rates().empty());
  EXPECT_EQ(rates.Figures().rateReports, 3u) << "the reports still count";
}

}  // namespace
}  // namespace miners
