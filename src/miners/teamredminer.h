#pragma once

// TeamRedMiner: AMD miner driven by its command line. "--list_devices"
// prints "] Detected N devices, ..."; rates come as
// "] GPU i [temp, fan] lyra2rev3: 25.00Mh/s, avg ...".

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "miners/adapter_output.h"
#include "miners/miners.h"

namespace miners {

class TeamRedMinerImpl final : public MinerImpl {
 public:
  explicit TeamRedMinerImpl(BinaryRunner& runner) : binaryRunner(runner) {}

  std::int8_t AvailableGPUs() override;
  util::Status Configure(const BinaryArguments& args) override;
  std::vector<std::string> ConstructCommandlineArgs(const BinaryArguments& args) override;
  std::uint64_t HashRate() override;
  void ParseOutput(std::string_view line) override;
  telemetry::MinerFigures Figures() override;

  std::int8_t GPUCount() const { return gpuCount.load(); }
  RateTable HashRates();

 private:
  BinaryRunner& binaryRunner;
  RateTable hashRates;  // guarded by hashRatesLock
  std::mutex hashRatesLock;
  // Guarded by hashRatesLock as well.
  std::optional<std::uint64_t> sharesAccepted;
  std::optional<std::uint64_t> sharesRejected;
  std::uint64_t rateReports = 0;
  // Accepted and rejected shares of each device, from its rate line.
  std::unordered_map<std::int64_t, std::pair<std::uint64_t, std::uint64_t>> deviceShares;
  std::atomic<std::int8_t> gpuCount{0};
};

}  // namespace miners
