#include "telemetry/rig.h"

#include <gtest/gtest.h>

namespace telemetry {
namespace {

SensorReading sensor(std::string vendor, std::string slot, std::string name, double temperature) {
  SensorReading s;
  s.vendor = std::move(vendor);
  s.pciSlot = std::move(slot);
  s.name = std::move(name);
  s.temperatureC = temperature;
  return s;
}

TEST(RigAssembly, MinersDevicesAndSensorsMeetOnTheirAdapters) {
  RigInput in;
  in.adapters = {{"Intel UHD Graphics 630", "INTEL"},
                 {"NVIDIA GeForce RTX 3070", "NVIDIA"},
                 {"Matrox G200eW3", ""},
                 {"AMD Radeon RX 580", "AMD"}};
  in.sensors = {sensor("NVIDIA", "0000:01:00.0", "NVIDIA GeForce RTX 3070", 65),
                sensor("AMD", "0000:03:00.0", "", 58),
                sensor("NVIDIA", "0000:02:00.0", "NVIDIA GeForce GTX 1070", 71)};
  MinerInput cc{"ccminer", "NVIDIA", false, {}, 1, 0, WatchdogState::kWatching};
  cc.figures.devices = {{0, false, 20'000'000, {}, {}}, {1, false, 10'000'000, {}, {}}};
  cc.figures.accepted = 7;  // for the whole program: two adapters, so on neither
  MinerInput trm{"teamredminer", "AMD", false, {}, 0, 0, WatchdogState::kRestarted};
  trm.figures.devices = {{0, false, 25'000'000, 12, 1}};
  MinerInput tess{"TesshashMiner", "NVIDIA", true, {}, 2, 1, WatchdogState::kWatching};
  tess.figures.devices = {{0, true, 1'000'000, {}, {}}, {0, false, 900'000, {}, {}}};
  in.miners = {cc, trm, tess};

  auto snap = Assemble(in, {});
  ASSERT_EQ(snap.adapters.size(), 4u);  // Matrox is of no known vendor; the GTX 1070 only the sensors know
  const auto& intel = snap.adapters[0];
  const auto& rtx = snap.adapters[1];
  const auto& rx = snap.adapters[2];
  const auto& gtx = snap.adapters[3];
  EXPECT_EQ(intel.name, "Intel UHD Graphics 630");
  // TesshashMiner's OpenCL device 0 is the first AMD card, not the integrated adapter.
  EXPECT_EQ(rx.miner, "teamredminer, TesshashMiner");
  EXPECT_EQ(rx.hashRate, 25'900'000u);
  EXPECT_EQ(rx.accepted, 12u);
  EXPECT_EQ(rx.rejected, 1u);
  EXPECT_EQ(rx.temperatureC, 58.0);
  EXPECT_EQ(rx.watchdog, WatchdogState::kRestarted);
  EXPECT_EQ(rx.restarts, 2u);
  EXPECT_EQ(rtx.miner, "ccminer, TesshashMiner");
  EXPECT_EQ(rtx.hashRate, 21'000'000u);
  EXPECT_EQ(rtx.accepted, std::nullopt);
  EXPECT_EQ(rtx.temperatureC, 65.0);
  EXPECT_EQ(rtx.restarts, 3u);
  EXPECT_EQ(rtx.giveUps, 1u);
  EXPECT_EQ(gtx.name, "NVIDIA GeForce GTX 1070");
  EXPECT_EQ(gtx.miner, "ccminer");
  EXPECT_EQ(gtx.hashRate, 10'000'000u);
  EXPECT_EQ(gtx.temperatureC, 71.0);
  EXPECT_EQ(intel.temperatureC, std::nullopt);
  EXPECT_EQ(snap.totalHashRate, 56'900'000u);
}

TEST(RigAssembly, ProgramSharesGoToTheOnlyAdapterAndUnknownDevicesGetRows) {
  RigInput in;
  in.adapters = {{"NVIDIA GeForce RTX 3070", "NVIDIA"}};
  MinerInput cc{"ccminer", "NVIDIA", false, {}, 0, 0, WatchdogState::kWatching};
  // Index 3 is past the one listed NVIDIA adapter, so it gets a nameless row. That row does not
  // join the vendor's list, so the miner without figures shows on row 0 only.
  cc.figures.devices = {{0, false, 5, {}, {}}, {3, false, 7, {}, {}}};
  cc.figures.accepted = 4;
  cc.figures.rejected = 1;
  MinerInput dredge{"CryptoDredge", "NVIDIA", false, {}, 0, 0, WatchdogState::kIdle};  // no figures yet
  in.miners = {cc, dredge};
  auto snap = Assemble(in, {});
  ASSERT_EQ(snap.adapters.size(), 2u);
  EXPECT_EQ(snap.adapters[0].miner, "ccminer, CryptoDredge");
  EXPECT_EQ(snap.adapters[0].accepted, std::nullopt);  // two rows serve ccminer
  EXPECT_EQ(snap.adapters[1].name, "");
  EXPECT_EQ(snap.adapters[1].hashRate, 7u);

  // With device 3 gone ccminer serves one row, so its program totals of 4 and 1 can be credited
  // there.
  in.miners[0].figures.devices.pop_back();
  snap = Assemble(in, {});
  ASSERT_EQ(snap.adapters.size(), 1u);
  EXPECT_EQ(snap.adapters[0].accepted, 4u);
  EXPECT_EQ(snap.adapters[0].rejected, 1u);
}

// Whatever a miner does other than run, it contributes 0: to its adapters,
// to its own row and to the total, which is the sum over the adapters.
TEST(RigSettle, OnlyRunningMinersCountAnywhere) {
  for (MinerStatus other : {MinerStatus::kStopped, MinerStatus::kHeld, MinerStatus::kPaused, MinerStatus::kSilent,
                            MinerStatus::kGivenUp}) {
    Snapshot snap;
    snap.networkHashRate = Fetched<std::uint64_t>{1'000'000'000, {}};
    snap.miners = {{"ccminer", MinerStatus::kRunning}, {"lyclMiner", other}};
    AdapterRow nvidia;
    nvidia.index = 0;
    nvidia.rates = {{"ccminer", 900'000}, {"lyclMiner", 300'000}};
    AdapterRow amd;
    amd.index = 1;
    amd.rates = {{"lyclMiner", 300'000}};
    snap.adapters = {nvidia, amd};
    Settle(snap);
    const char* name = MinerStatusName(other);
    EXPECT_EQ(snap.adapters[0].hashRate, 900'000u) << name;
    EXPECT_EQ(snap.adapters[1].hashRate, 0u) << name;
    EXPECT_EQ(snap.totalHashRate, 900'000u) << name;
    EXPECT_EQ(snap.miners[0].hashRate, 900'000u) << name;
    EXPECT_EQ(snap.miners[1].hashRate, 0u) << name;
    ASSERT_TRUE(snap.earningsPerDay) << name;
    EXPECT_DOUBLE_EQ(*snap.earningsPerDay, 900'000.0 / 1e9 * 14400) << name;
    // Its process runs while silent: it counts among the running programs.
    EXPECT_EQ(snap.runningMiners, other == MinerStatus::kSilent ? 2 : 1) << name;
  }
}

TEST(RigSettle, NoEarningsWithoutTheNetworksRate) {
  Snapshot snap;
  snap.miners = {{"ccminer", MinerStatus::kRunning}};
  AdapterRow row;
  row.rates = {{"ccminer", 5}};
  snap.adapters = {row};
  Settle(snap);
  EXPECT_EQ(snap.totalHashRate, 5u);
  EXPECT_EQ(snap.earningsPerDay, std::nullopt);
}

// Before the listing is read nothing tells which adapter a reading is of: a
// card's temperature must not land on another adapter's row.
TEST(RigAssembly, NoSensorRowsBeforeTheListing) {
  RigInput in;
  in.sensors = {sensor("AMD", "0000:03:00.0", "", 61)};
  EXPECT_TRUE(Assemble(in, {}).adapters.empty());
  in.adapters = {{"Intel UHD Graphics 630", "INTEL"}, {"AMD Radeon RX 580", "AMD"}};
  auto snap = Assemble(in, {});
  ASSERT_EQ(snap.adapters.size(), 2u);
  EXPECT_EQ(snap.adapters[0].temperatureC, std::nullopt);
  EXPECT_EQ(snap.adapters[1].temperatureC, 61.0);
}

}  // namespace
}  // namespace telemetry
