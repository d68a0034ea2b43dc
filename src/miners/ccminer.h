#pragma once

// ccminer: NVIDIA miner driven by its command line. Counts its devices with
// "-n" and prints one "GPU #i: <name>, <rate> <unit>H/s" line per device.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "miners/adapter_output.h"
#include "miners/miners.h"

namespace miners {

class CCMinerImpl final : public MinerImpl {
 public:
  explicit CCMinerImpl(BinaryRunner& runner) : binaryRunner(runner) {}

  std::int8_t AvailableGPUs() override;
  util::Status Configure(const BinaryArguments& args) override;
  std::vector<std::string> ConstructCommandlineArgs(const BinaryArguments& args) override;
  std::uint64_t HashRate() override;
  void ParseOutput(std::string_view line) override;
  telemetry::MinerFigures Figures() override;

  // The device count read so far (0 until a count line came).
  std::int8_t GPUCount() const { return gpuCount.load(); }
  RateTable HashRates() { return reported.Rates(); }

 private:
  BinaryRunner& binaryRunner;
  adapter::RatesAndShares reported;
  std::atomic<std::int8_t> gpuCount{0};
};

}  // namespace miners
