/*
 * Checks the ccminer adapter in two ways: by handing lines straight to ParseOutput, and by running
 * a fake ccminer whose control file sets its devices and rate. The adapter keeps its count and
 * rates between lines, so the table tests build a new runner for each case. The fake runs show
 * that a program's output reaches the same parser.
 */
#include "miners/ccminer.h"

#include <gtest/gtest.h>

#include "miners/adapter_testing.h"
#include "miners/adapters.h"

namespace miners {
namespace {

using adaptertest::AdapterRunner;
using adaptertest::Feed;

// The last field of the arguments, true here, leaves no trace in the command line. Configure has
// nothing to write and just succeeds.
TEST(CCMinerImpl, ArgumentsNameAlgorithmAndPool) {
  AdapterRunner r(NewCCMinerImpl);
  BinaryArguments args{"stratum+tcp://127.0.0.1:3333", "TSLaddr", "x", true};
  EXPECT_EQ(r.Runner().Impl().ConstructCommandlineArgs(args),
            (std::vector<std::string>{"--max-log-rate", "0", "--no-color", "-a", "lyra2v3", "-o",
                                      "stratum+tcp://127.0.0.1:3333", "-u", "TSLaddr", "-p", "x"}));
  EXPECT_TRUE(r.Runner().Impl().Configure(args).has_value());
}

// Each listing line overwrites the count with its own index plus one, so the last line decides: #0
// then #1 gives 2. The line ending in spaces and "\r" counts because it is trimmed before the
// closing parenthesis is looked for.
TEST(CCMinerImpl, CountsListingLinesEndingInParenthesis) {
  struct Case {
    std::vector<std::string_view> lines;
    int count;
  };
  const Case cases[] = {
      {{"*** ccminer 2.3.1 for nVidia GPUs by tpruvot@github ***",
        "[2019-03-05 10:00:00] GPU #0: SM 6.1 GeForce GTX 1070 (8192 MB)",
        "[2019-03-05 10:00:00] GPU #1: SM 6.1 GeForce GTX 1070 (8192 MB)"},
       2},
      {{"*** ccminer 2.3.1 for nVidia GPUs by tpruvot@github ***"}, 0},
      // A rate line is not a listing line.
      {{"GPU #4: GeForce GTX 1070, 20.50 MH/s"}, 0},
      // One digit only; a non-digit counts as 0.
      {{"GPU #12: GeForce GTX 1070 (8192 MB)"}, 2},
      {{"GPU #x: GeForce GTX 1070 (8192 MB)"}, 1},
      {{"GPU #9: GeForce GTX 1070 (8192 MB)  \r"}, 10},
  };
  for (const auto& c : cases) {
    AdapterRunner r(NewCCMinerImpl);
    auto& impl = r.Adapter<CCMinerImpl>();
    for (auto line : c.lines) impl.ParseOutput(line);
    EXPECT_EQ(impl.GPUCount(), c.count) << c.lines.back();
  }
}

// An empty optional means the line must leave the table untouched, which differs from a device
// stored with rate 0.
TEST(CCMinerImpl, ReadsRateLines) {
  struct Case {
    std::string_view line;
    std::optional<std::pair<std::int64_t, std::uint64_t>> stored;
  };
  // The cut takes the five characters of " MH/s" off the end. In "12.00 H/s" those are "0 H/s",
  // which leaves "12.0" and still reads as 12.
  const Case cases[] = {
      {"[2019-03-05 10:00:00] GPU #1: GeForce GTX 1070, 20.50 MH/s", {{1, 20'500'000}}},
      {"GPU #0: GeForce GTX 1070, 950.25 kH/s", {{0, 950'250}}},
      {"GPU #0: GeForce GTX 1070, 1.5 GH/s", {{0, 1'500'000'000}}},
      {"  GPU #2: GeForce GTX 1070, 3.00 MH/s\r\n", {{2, 3'000'000}}},
      // No prefix letter: the character before "H/s" is a space and the
      // number loses its last digit to the five-character cut.
      {"GPU #0: GeForce GTX 1070, 12.00 H/s", {{0, 12}}},
      // An unreadable number is stored as 0.
      {"GPU #3: GeForce GTX 1070, abc MH/s", {{3, 0}}},
      {"GPU #1 GeForce GTX 1070, 20.50 MH/s", std::nullopt},       // no ":" after the marker
      {"GPU #1: GeForce GTX 1070 20.50 MH/s", std::nullopt},       // no ", "
      {"GPU #a: GeForce GTX 1070, 20.50 MH/s", std::nullopt},      // index not an integer
      {"GPU #1: GeForce GTX 1070, 20.50 MH/s yes!", std::nullopt}, // does not end in H/s
      {"accepted: 1/1 (diff 0.012), 41.00 MH/s", std::nullopt},    // no marker
      {"GPU #1:, H/s", std::nullopt},                              // nothing to cut out
  };
  for (const auto& c : cases) {
    AdapterRunner r(NewCCMinerImpl);
    auto& impl = r.Adapter<CCMinerImpl>();
    impl.ParseOutput(c.line);
    RateTable expected;
    if (c.stored) expected[c.stored->first] = c.stored->second;
    EXPECT_EQ(impl.HashRates(), expected) << c.line;
  }
}

// The second line for device 0 replaces 10 MH/s with 20, and device 1 adds 5. Adding every line up
// would give 35 MH/s instead of 25.
TEST(CCMinerImpl, LaterLineReplacesDeviceRateAndDevicesAddUp) {
  AdapterRunner r(NewCCMinerImpl);
  auto& impl = r.Runner().Impl();
  Feed(impl, {"GPU #0: GeForce GTX 1070, 10.00 MH/s", "GPU #0: GeForce GTX 1070, 20.00 MH/s",
              "GPU #1: GeForce GTX 1080, 5.00 MH/s"});
  EXPECT_EQ(impl.HashRate(), 25'000'000u);
}

// The control file must be written before the run, since the program is started inside
// AvailableGPUs.
TEST(CCMinerImpl, CountsTheFakeProgramsListing) {
  AdapterRunner r(NewCCMinerImpl, "ccminer");
  r.Control("DEVICES=3\n");
  EXPECT_EQ(r.Runner().Impl().AvailableGPUs(), 3);
}

// A failed start is ignored and the count is never reset, so the second call answers 2 from the
// lines fed in between, although again no program ran.
TEST(CCMinerImpl, ListingThatCannotStartAnswersTheCountSoFar) {
  AdapterRunner r(NewCCMinerImpl);  // no program in the unpack directory
  auto& impl = r.Runner().Impl();
  EXPECT_EQ(impl.AvailableGPUs(), 0);
  Feed(impl, {"GPU #0: SM 6.1 GeForce GTX 1070 (8192 MB)", "GPU #1: SM 6.1 GeForce GTX 1070 (8192 MB)"});
  EXPECT_EQ(impl.AvailableGPUs(), 2);
}

// Two devices at 20.5 MH/s each add up to 41 MH/s. The sum is read only after RunToExit has
// returned, when the fake's lines have been parsed.
TEST(CCMinerImpl, ReadsTheFakeProgramsRates) {
  AdapterRunner r(NewCCMinerImpl, "ccminer");
  r.Control("DEVICES=2\nRATE=20500000\nEXIT_AFTER=0\n");
  auto& impl = r.Runner().Impl();
  auto status = r.Runner().RunToExit(impl.ConstructCommandlineArgs({"stratum+tcp://127.0.0.1:1", "u", "p", false}));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(impl.HashRate(), 41'000'000u);
}

}  // namespace
}  // namespace miners
