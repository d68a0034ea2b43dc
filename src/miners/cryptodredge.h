#pragma once

// CryptoDredge: NVIDIA miner driven by its command line. It has no listing
// mode: started without a pool it names its devices ("INFO  - GPUi ... MB")
// and waits, so the listing run is ended after a second. Rates come as
// "INFO  - GPUi ... 12,50MH/s", possibly with a decimal comma.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "miners/adapter_output.h"
#include "miners/miners.h"

namespace miners {

class CryptoDredgeMinerImpl final : public MinerImpl {
 public:
  explicit CryptoDredgeMinerImpl(BinaryRunner& runner) : binaryRunner(runner) {}

  std::int8_t AvailableGPUs() override;
  util::Status Configure(const BinaryArguments& args) override;
  std::vector<std::string> ConstructCommandlineArgs(const BinaryArguments& args) override;
  std::uint64_t HashRate() override;
  void ParseOutput(std::string_view line) override;
  telemetry::MinerFigures Figures() override;

  std::int8_t GPUCount() const { return gpuCount.load(); }
  RateTable HashRates() { return reported.Rates(); }
  // How long the listing run may print before it is ended (1 second).
  void SetListingTimeForTest(std::chrono::milliseconds time) { listingTime_ = time; }

 private:
  BinaryRunner& binaryRunner;
  adapter::RatesAndShares reported;
  std::atomic<std::int8_t> gpuCount{0};
  std::chrono::milliseconds listingTime_{1000};
};

}  // namespace miners
