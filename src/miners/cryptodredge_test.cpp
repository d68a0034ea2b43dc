/*
 * Checks the CryptoDredge adapter on single lines given to ParseOutput and on a fake program run
 * with a control file. Unlike a program that lists its devices and exits, this one must be ended
 * by the adapter, so one test covers the timed listing run. Count and rates persist inside an
 * adapter, and the table tests therefore use a new runner per case.
 */
#include "miners/cryptodredge.h"

#include <gtest/gtest.h>

#include "miners/adapter_testing.h"
#include "miners/adapters.h"

namespace miners {
namespace {

using adaptertest::AdapterRunner;
using adaptertest::Feed;

// The login and pool fields land behind -u, -p and -o; the final flag of the arguments changes
// nothing.
TEST(CryptoDredgeMinerImpl, ArgumentsNameAlgorithmAndPool) {
  AdapterRunner r(NewCryptoDredgeMinerImpl);
  BinaryArguments args{"stratum+tcp://127.0.0.1:3333", "TSLaddr", "x", false};
  EXPECT_EQ(r.Runner().Impl().ConstructCommandlineArgs(args),
            (std::vector<std::string>{"--intensity", "5", "--no-color", "-a", "lyra2v3", "-o",
                                      "stratum+tcp://127.0.0.1:3333", "-u", "TSLaddr", "-p", "x"}));
  EXPECT_TRUE(r.Runner().Impl().Configure(args).has_value());
}

// A line counts when it has the exact marker, with two spaces after INFO, and "MB" somewhere. The
// count is then the digit after the marker plus one, so GPU0 followed by GPU1 gives 2.
TEST(CryptoDredgeMinerImpl, CountsDeviceLinesWithMemory) {
  struct Case {
    std::vector<std::string_view> lines;
    int count;
  };
  const Case cases[] = {
      {{"CryptoDredge v0.18.0", "[2019-03-05 10:00:00] INFO  - GPU0 GeForce GTX 1070, 8192 MB",
        "[2019-03-05 10:00:00] INFO  - GPU1 GeForce GTX 1070, 8192 MB"},
       2},
      {{"CryptoDredge v0.18.0"}, 0},
      {{"INFO - GPU0 GeForce GTX 1070, 8192 MB"}, 0},           // one space after INFO
      {{"INFO  - GPU0 Lyra2v3 12,50MH/s"}, 0},                  // no "MB"
      {{"INFO  - GPU12 GeForce GTX 1070, 8192 MB"}, 2},         // one digit only
  };
  for (const auto& c : cases) {
    AdapterRunner r(NewCryptoDredgeMinerImpl);
    auto& impl = r.Adapter<CryptoDredgeMinerImpl>();
    for (auto line : c.lines) impl.ParseOutput(line);
    EXPECT_EQ(impl.GPUCount(), c.count) << c.lines.back();
  }
}

// Rejected lines must store nothing at all, while an accepted device with an unreadable number is
// stored as 0.
TEST(CryptoDredgeMinerImpl, ReadsRateLines) {
  struct Case {
    std::string_view line;
    std::optional<std::pair<std::int64_t, std::uint64_t>> stored;
  };
  // Comma and dot give the same rate: "12,5" and "12.50" with 'M' are both 12500000. The row with
  // an average shows that only the first rate of a line is used.
  const Case cases[] = {
      {"[2019-03-05 10:00:00] INFO  - GPU0 Lyra2v3 12,5MH/s", {{0, 12'500'000}}},
      {"INFO  - GPU1 Lyra2v3 12.50MH/s", {{1, 12'500'000}}},
      {"INFO  - GPU0 Lyra2v3 950kH/s", {{0, 950'000}}},
      {"INFO  - GPU2 Lyra2v3 1,25GH/s, avg 1,20GH/s", {{2, 1'250'000'000}}},
      // A space before the unit leaves an empty number: stored as 0.
      {"INFO  - GPU0 Lyra2v3 12,5 MH/s", {{0, 0}}},
      // With no space before the unit the number starts the line.
      {"5MH/s INFO  - GPU3 x", {{3, 5'000'000}}},
      {"INFO  - GPU0: Lyra2v3 12,5MH/s", std::nullopt},  // "0:" is not an integer
      {"INFO  - Avr 25.00MH/s", std::nullopt},           // no device marker
      {"INFO  - GPU0", std::nullopt},                    // nothing after the index
      {"INFO  - GPU0 GeForce GTX 1070, 8192 MB", std::nullopt},
  };
  for (const auto& c : cases) {
    AdapterRunner r(NewCryptoDredgeMinerImpl);
    auto& impl = r.Adapter<CryptoDredgeMinerImpl>();
    impl.ParseOutput(c.line);
    RateTable expected;
    if (c.stored) expected[c.stored->first] = c.stored->second;
    EXPECT_EQ(impl.HashRates(), expected) << c.line;
  }
}

// Device 0 goes from 10 to 20 MH/s and device 1 adds 5, so the total is 25 MH/s; a repeated line
// never adds to its device.
TEST(CryptoDredgeMinerImpl, LaterLineReplacesDeviceRateAndDevicesAddUp) {
  AdapterRunner r(NewCryptoDredgeMinerImpl);
  auto& impl = r.Runner().Impl();
  Feed(impl, {"INFO  - GPU0 Lyra2v3 10,00MH/s", "INFO  - GPU0 Lyra2v3 20,00MH/s", "INFO  - GPU1 Lyra2v3 5,00MH/s"});
  EXPECT_EQ(impl.HashRate(), 25'000'000u);
}

// The listing time has to be set before AvailableGPUs, which sleeps for that long and then kills
// the fake. All three device lines must be out by then, as the last one, GPU2, sets the count to
// 3.
TEST(CryptoDredgeMinerImpl, CountsWhatTheFakeProgramPrintsBeforeItIsEnded) {
  AdapterRunner r(NewCryptoDredgeMinerImpl, "CryptoDredge");
  r.Control("DEVICES=3\n");
  auto& impl = r.Adapter<CryptoDredgeMinerImpl>();
  // The fake prints its devices at once and then waits like the real one.
  impl.SetListingTimeForTest(std::chrono::milliseconds(1500));
  EXPECT_EQ(impl.AvailableGPUs(), 3);
}

// This run is not cut short: RunToExit waits for the fake to finish by itself, and two devices at
// 12.5 MH/s then make 25 MH/s.
TEST(CryptoDredgeMinerImpl, ReadsTheFakeProgramsRates) {
  AdapterRunner r(NewCryptoDredgeMinerImpl, "CryptoDredge");
  r.Control("DEVICES=2\nRATE=12500000\nEXIT_AFTER=0\n");
  auto& impl = r.Runner().Impl();
  auto status = r.Runner().RunToExit(impl.ConstructCommandlineArgs({"stratum+tcp://127.0.0.1:1", "u", "p", false}));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(impl.HashRate(), 25'000'000u);
}

}  // namespace
}  // namespace miners
