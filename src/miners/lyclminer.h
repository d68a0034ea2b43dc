#pragma once

// lyclMiner: OpenCL miner that reads its pool from a configuration file. It
// writes a template of that file ("-g <file>") with one "<Device" element per
// device; the adapter copies it with the pool's connection element in place
// of the template's. Rates come as "Device #i: ..., 1.20 MH/s".

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "miners/adapter_output.h"
#include "miners/miners.h"

namespace miners {

// Copies lyclMiner's template one line at a time, dropping the template's
// connection element (up to the next comment line) for the generated one.
class LyclMinerConfigWriter {
 public:
  explicit LyclMinerConfigWriter(const BinaryArguments& args) : args_(args) {}
  // What the configuration gets for one template line (it may be nothing).
  std::string Line(std::string_view line);

 private:
  const BinaryArguments& args_;
  bool skip_ = false;
};

class LyclMinerImpl final : public MinerImpl {
 public:
  explicit LyclMinerImpl(BinaryRunner& runner) : binaryRunner(runner) {}

  std::int8_t AvailableGPUs() override;
  util::Status Configure(const BinaryArguments& args) override;
  std::vector<std::string> ConstructCommandlineArgs(const BinaryArguments& args) override;
  std::uint64_t HashRate() override;
  void ParseOutput(std::string_view line) override;
  telemetry::MinerFigures Figures() override;

  RateTable HashRates() { return reported.Rates(); }

 private:
  BinaryRunner& binaryRunner;
  adapter::RatesAndShares reported;
};

}  // namespace miners
