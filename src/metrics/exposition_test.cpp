/*
 * Checks the text writer on its own first, then the rendering of a rig's snapshot that is built on
 * it. The writer's tests compare exact strings: escaping, number formatting and the order of
 * header and sample lines. The rendering tests share one hand-made snapshot with a full, a sparse
 * and a nearly empty adapter, and search the text for expected pieces instead of comparing all of
 * it, so a new figure does not break them. The last test writes that snapshot's text to a
 * temporary file and has promtool judge it, which needs that program installed.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include "metrics/figures.h"
#include "telemetry/rig.h"
#include "telemetry/snapshot.h"

namespace metrics {
namespace {

TEST(ExpositionTest, EscapesLabelValuesAndHelpTexts) {
  struct Case {
    // One raw text with its two expected escapings, which differ only where the text holds a
    // double quote. The case with a backslash, a quote and a line feed in a row shows that a
    // backslash added by one escape is not escaped again by another.
    std::string raw, label, help;
  } cases[] = {
      {"GeForce GTX 1080", "GeForce GTX 1080", "GeForce GTX 1080"},
      {R"(a\b)", R"(a\\b)", R"(a\\b)"},
      {"say \"hi\"", R"(say \"hi\")", "say \"hi\""},
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      {"\\\"\n", R"(\\\"\n)", "\\\\\"\\n"},
      {"Radeon™ RX 580 — 8 GB", "Radeon™ RX 580 — 8 GB", "Radeon™ RX 580 — 8 GB"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.raw), c.label) << c.raw;
    EXPECT_EQ(EscapeHelp(c.raw), c.help) << c.raw;
  }
}

// Apart from the round trip at the end, the exact spelling is compared, since the format has its
// own words for the values that are not finite.
TEST(ExpositionTest, FormatsValuesSoTheyReadBackExactly) {
  EXPECT_EQ(FormatValue(0), "0");
  EXPECT_EQ(FormatValue(1), "1");
  EXPECT_EQ(FormatValue(1.25), "1.25");
  EXPECT_EQ(FormatValue(-3), "-3");
  EXPECT_EQ(FormatValue(2e9), "2000000000") << "whole numbers in full, as people read them";
  // The literal is 2^64 - 1, which a double cannot hold; it rounds to 2^64, so the expected text
  // ends in 616 and not in 615.
  EXPECT_EQ(FormatValue(18446744073709551615.0), "18446744073709551616");
  EXPECT_EQ(FormatValue(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(FormatValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatValue(-std::numeric_limits<double>::infinity()), "-Inf");
  // How these are spelled, with or without an exponent, is left open. What must hold is that
  // parsing gives back the very same double, hence a comparison without tolerance.
  for (double v : {0.1, 1e-9, 123456.789, 2.5e20}) EXPECT_EQ(std::stod(FormatValue(v)), v);
}

TEST(ExpositionTest, WritesHelpAndTypeOncePerFamilyThenItsSamples) {
  Exposition out;
  // The line feed must come out as a backslash and an n: a real one would end the HELP line early
  // and leave the rest as a line of its own.
  out.Family("hrm_example_total", Exposition::Type::kCounter, "Things seen.\nSecond line \\ end.");
  out.Sample({{"miner", "a\"b"}, {"result", "accepted"}}, 3);
  // Without labels the braces go too; the expected line is the bare name, a space and the value.
  out.Sample({}, 0.5);
  out.Family("hrm_other", Exposition::Type::kGauge, "Other.");
  // The suffix joins the name on the sample line only, while HELP and TYPE keep the plain family
  // name. A label with an empty text is still written, as x="".
  out.Sample({{"x", ""}}, 1, "_suffix");
  EXPECT_EQ(out.Text(),
            "# HELP hrm_example_total Things seen.\\nSecond line \\\\ end.\n"
            "# TYPE hrm_example_total counter\n"
            "hrm_example_total{miner=\"a\\\"b\",result=\"accepted\"} 3\n"
            "hrm_example_total 0.5\n"
            "# HELP hrm_other Other.\n"
            "# TYPE hrm_other gauge\n"
            "hrm_other_suffix{x=\"\"} 1\n");
}

// Three adapters: one with every figure, one whose system tells only a fan
// speed in revolutions, and one a miner reports that the system does not
// list; two miners, one of them held by the guard.
telemetry::Snapshot SampleRig() {
  using telemetry::MinerStatus;
  telemetry::Snapshot rig;
  rig.network = "testnet";
  rig.mining = true;
  rig.phase = telemetry::Phase::kMining;
  rig.networkHashRate = telemetry::Fetched<std::uint64_t>{2'000'000'000, {}};
  // Amounts are in the smallest unit, 100'000'000 to a coin, so these are expected as 1.25
  // spendable and 0.5 maturing, and the pending payout below as 0.73125.
  rig.balances = telemetry::Fetched<telemetry::Balances>{{125'000'000, 50'000'000}, {}};
  rig.pendingPayout = telemetry::Fetched<std::uint64_t>{73'125'000, {}};
  rig.walletBackend.lastSuccess = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  // The pool fails and has no last success, so it gets a failing sample but no timestamp; the
  // wallet backend is the opposite case.
  rig.pool.failing = true;
  // The second name holds a quote and a line feed, so that labels made from it need both escapes.
  rig.miners = {{"ccminer", MinerStatus::kRunning, 0, 3, 0}, {"Tesshash\"Miner\n", MinerStatus::kHeld, 0, 1, 1}};
  telemetry::AdapterRow full;
  full.index = 0;
  full.name = "NVIDIA Corporation GA104 [GeForce RTX 3070]";
  full.vendor = "NVIDIA";
  full.miner = "ccminer";
  full.rates = {{"ccminer", 2'000'000}};
  full.accepted = 42;
  full.rejected = 1;
  full.temperatureC = 83.5;
  // A percentage here but a ratio in the text: 65 is expected as 0.65.
  full.fanPercent = 65;
  full.powerW = 212.25;
  full.restarts = 2;
  full.giveUps = 1;
  full.guard = telemetry::GuardState::kTripped;
  full.watchdog = telemetry::WatchdogState::kRestarted;
  telemetry::AdapterRow sparse;
  sparse.index = 1;
  sparse.name = "Advanced Micro Devices, Inc. [AMD/ATI] \"Ellesmere\"";
  sparse.vendor = "AMD";
  sparse.miner = "Tesshash\"Miner\n";
  sparse.rates = {{"Tesshash\"Miner\n", 1'500'000}};
  sparse.fanRpm = 1800;
  sparse.guard = telemetry::GuardState::kNoReading;
  sparse.watchdog = telemetry::WatchdogState::kWatching;
  // With nothing but its position set, this row shows what defaults give: an empty name label and
  // a hash rate of 0, but no sensor samples.
  telemetry::AdapterRow unlisted;
  unlisted.index = 2;
  rig.adapters = {full, sparse, unlisted};
  // Fills in what follows from the rows above, so it has to come after them: the rig's total hash
  // rate and the expected earnings are set nowhere else here, yet the tests look for both. The
  // rig's 2'000'000 is 0.001 of the network's 2'000'000'000, so the expected 14.4 a day
  // corresponds to 14400 a day for the whole network.
  telemetry::Settle(rig);
  return rig;
}

TEST(FiguresTest, RendersEveryFigureWithItsUnitAndLabels) {
  const std::string text = Render(SampleRig(), {"2.1-beta2-7f826b5", "linux", "rig \"3\""});
  // An entry that ends in a line feed pins its value, as a search for "} 1" alone would also be
  // met by 12. An entry that stops after a comma, or begins at the closing brace, checks only that
  // such a label or value occurs somewhere, not that the two share a line.
  for (const char* line : {
           "hrm_build_info{version=\"2.1-beta2-7f826b5\",platform=\"linux\",rig=\"rig \\\"3\\\"\"} 1\n",
           "hrm_phase{phase=\"mining\"} 1\n",
           "hrm_phase{phase=\"idle\"} 0\n",
           "hrm_mining_active{network=\"testnet\"} 1\n",
           // The held miner's rate counts nowhere.
           "hrm_hash_rate_hashes_per_second{network=\"testnet\"} 2000000\n",
           "hrm_network_hash_rate_hashes_per_second{network=\"testnet\"} 2000000000\n",
           "hrm_expected_earnings_tsl_per_day{network=\"testnet\"} 14.4\n",
           "hrm_balance_tsl{network=\"testnet\",state=\"spendable\"} 1.25\n",
           "hrm_balance_tsl{network=\"testnet\",state=\"maturing\"} 0.5\n",
           "hrm_balance_tsl{network=\"testnet\",state=\"pending\"} 0.73125\n",
           "hrm_service_last_success_timestamp_seconds{service=\"wallet_backend\"} 1800000000\n",
           "hrm_service_failing{service=\"pool\"} 1\n",
           "hrm_service_failing{service=\"wallet_backend\"} 0\n",
           "hrm_running_miners 1\n",
           "hrm_miner_hash_rate_hashes_per_second{miner=\"ccminer\"} 2000000\n",
           "hrm_miner_hash_rate_hashes_per_second{miner=\"Tesshash\\\"Miner\\n\"} 0\n",
           "hrm_miner_running{miner=\"Tesshash\\\"Miner\\n\"} 0\n",
           "hrm_miner_state{miner=\"Tesshash\\\"Miner\\n\",state=\"held\"} 1\n",
           "hrm_miner_restarts_total{miner=\"ccminer\"} 3\n",
           "hrm_miner_give_ups_total{miner=\"Tesshash\\\"Miner\\n\"} 1\n",
           "hrm_adapter_info{adapter=\"0\",name=\"NVIDIA Corporation GA104 [GeForce RTX 3070]\",vendor=\"NVIDIA\","
           "miners=\"ccminer\"} 1\n",
           "# TYPE hrm_adapter_hash_rate_hashes_per_second gauge\n",
           "hrm_adapter_hash_rate_hashes_per_second{adapter=\"0\",name=\"NVIDIA Corporation GA104 [GeForce RTX "
           "3070]\"} "
           "2000000\n",
           "hrm_adapter_hash_rate_hashes_per_second{adapter=\"1\",name=\"Advanced Micro Devices, Inc. "
           "[AMD/ATI] \\\"Ellesmere\\\"\"} 0\n",
           "hrm_adapter_hash_rate_hashes_per_second{adapter=\"2\",name=\"\"} 0\n",
           "# TYPE hrm_adapter_shares_total counter\n",
           "hrm_adapter_shares_total{adapter=\"0\",name=\"NVIDIA Corporation GA104 [GeForce RTX 3070]\","
           "result=\"accepted\"} 42\n",
           "result=\"rejected\"} 1\n",
           "hrm_adapter_temperature_celsius{adapter=\"0\",",
           "} 83.5\n",
           "hrm_adapter_fan_ratio{adapter=\"0\",",
           "} 0.65\n",
           "hrm_adapter_fan_rpm{adapter=\"1\",",
           "} 1800\n",
           "} 212.25\n",
           "# TYPE hrm_adapter_miner_restarts_total counter\n",
           "hrm_adapter_miner_give_ups_total{adapter=\"0\",",
           "hrm_adapter_guard_state{adapter=\"0\",name=\"NVIDIA Corporation GA104 [GeForce RTX "
           "3070]\",state=\"tripped\"} 1\n",
           "hrm_adapter_guard_state{adapter=\"0\",name=\"NVIDIA Corporation GA104 [GeForce RTX "
           "3070]\",state=\"watching\"} 0\n",
           "state=\"no_reading\"} 1\n",
           "hrm_adapter_watchdog_state{adapter=\"0\",name=\"NVIDIA Corporation GA104 [GeForce RTX 3070]\","
           "state=\"restarted\"} 1\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
  // The miners on an adapter are in its info series alone.
  EXPECT_EQ(text.find("{adapter=\"0\",name=\"NVIDIA Corporation GA104 [GeForce RTX 3070]\",miner"), std::string::npos)
      << text;
}

TEST(FiguresTest, LeavesOutWhatIsNotKnownYet) {
  const std::string text = Render(telemetry::Snapshot{}, {"v", "linux", "rig1"});
  // These are prefixes, so one entry can cover several families. They would also match HELP and
  // TYPE lines, so a header without samples fails the test too.
  for (const char* family : {"hrm_balance_tsl", "hrm_expected_earnings", "hrm_network_hash_rate", "hrm_miner_",
                             "hrm_adapter_", "hrm_failure_info", "hrm_service_last_success"}) {
    EXPECT_EQ(text.find(family), std::string::npos) << family << " in\n" << text;
  }
  // An adapter the system tells nothing about has no sensor samples at all.
  const std::string rig = Render(SampleRig(), {"v", "linux", "rig1"});
  // The adapter's number is part of the search because other adapters do have these families.
  // Adapter 0 has a fan percentage but no revolutions, so it must be missing from the last one.
  for (const char* family : {"hrm_adapter_temperature_celsius{adapter=\"1\"", "hrm_adapter_power_watts{adapter=\"1\"",
                             "hrm_adapter_fan_ratio{adapter=\"1\"", "hrm_adapter_shares_total{adapter=\"1\"",
                             "hrm_adapter_temperature_celsius{adapter=\"2\"", "hrm_adapter_fan_rpm{adapter=\"0\""}) {
    EXPECT_EQ(rig.find(family), std::string::npos) << family;
  }
  // A default snapshot still has a network, a phase and a mining flag, and these are written even
  // when they say that nothing runs.
  EXPECT_NE(text.find("hrm_mining_active{network=\"mainnet\"} 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("hrm_phase{phase=\"idle\"} 1\n"), std::string::npos) << text;

  // A failure says its kind and the first line of its reason.
  telemetry::Snapshot failed;
  failed.phase = telemetry::Phase::kFailed;
  failed.failureKind = "checks";
  failed.failureReason = "No compatible GPUs detected\n\nGPUs Found:\n";
  EXPECT_NE(Render(failed, {"v", "linux", "rig1"})
                .find("hrm_failure_info{kind=\"checks\",reason=\"No compatible GPUs detected\"} 1\n"),
            std::string::npos);
}

// promtool, the Prometheus project's own checker, reads the scrape as a
// server would and also lints the names, units and help texts.
TEST(FiguresTest, PromtoolAcceptsARenderedScrape) {
  // Without the tool the test fails here instead of being skipped, so the check cannot drop out
  // unnoticed.
  ASSERT_EQ(std::system("promtool --version >/dev/null 2>&1"), 0) << "promtool (Debian's prometheus) is missing";
  // mkdtemp replaces the six X in place, so the path is built in a writable string, which holds
  // the directory's real name afterwards.
  std::string dir = (std::filesystem::temp_directory_path() / "hrm-metrics-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string file = dir + "/scrape.txt";
  // The stream is a temporary: it is flushed and closed at the end of this statement, before
  // promtool opens the file.
  std::ofstream(file) << Render(SampleRig(), {"2.1-beta2-7f826b5", "linux", "rig1"});
  const std::string command = "promtool check metrics < " + file + " > " + dir + "/out.txt 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(dir + "/out.txt");
  const std::string said((std::istreambuf_iterator<char>(in)), {});
  // The output has been read into memory by now, and removing the directory before the checks
  // clears it whether they hold or not.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << said;
  // An exit status of 0 is not enough: a remark that leaves the status alone fails the test as
  // well.
  EXPECT_EQ(said, "") << "promtool found something to say";
}

}  // namespace
}  // namespace metrics
