#pragma once

// Puts together one Snapshot from what the parts of the program know: the
// adapters the system lists, the sensors' readings and each miner's
// per-device figures. Miners number their devices per vendor in PCI order,
// as the listing and the sensors are ordered, so the n-th NVIDIA device of a
// miner is the n-th NVIDIA adapter of the listing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/sensors.h"
#include "telemetry/snapshot.h"

namespace telemetry {

// One device as a miner reports it.
struct DeviceFigures {
  std::int64_t index = 0;  // the miner's own device number
  bool cuda = false;       // a CUDA device of a miner that also drives OpenCL ones
  std::uint64_t hashRate = 0;
  std::optional<std::uint64_t> accepted;
  std::optional<std::uint64_t> rejected;
};

// What a miner's adapter has read from its output so far.
struct MinerFigures {
  std::vector<DeviceFigures> devices;
  // Shares of the whole program, for miners that do not count them per device.
  std::optional<std::uint64_t> accepted;
  std::optional<std::uint64_t> rejected;
  std::uint64_t rateReports = 0;  // rate lines read so far, for the watchdog
};

struct DetectedAdapter {
  std::string name;
  std::string vendor;  // "AMD", "NVIDIA", "INTEL"; adapters of no known vendor are left out
};

struct MinerInput {
  std::string miner;   // executable name
  std::string vendor;  // the vendor its catalogue entry serves
  bool multiVendor = false;
  MinerFigures figures;
  int restarts = 0;
  int giveUps = 0;
  WatchdogState watchdog = WatchdogState::kIdle;
};

struct RigInput {
  std::vector<DetectedAdapter> adapters;  // in the system's order
  std::vector<SensorReading> sensors;     // in PCI slot order
  std::vector<MinerInput> miners;
};

Snapshot Assemble(const RigInput& input, std::chrono::system_clock::time_point now);

// Makes the snapshot's figures agree with its miners' states: only a running
// miner's rates count, on its adapters, in its own row and in the total; the
// expected earnings follow from the total and the network's rate.
void Settle(Snapshot& snapshot);

}  // namespace telemetry
