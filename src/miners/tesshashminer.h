#pragma once

// TesshashMiner: the currency's own miner (OpenCL and CUDA devices), reading
// its pool and the Tesshash data file from a configuration file. It writes a
// template ("--gen-conf <file>") that lists its devices in comment blocks
// and has one "<CL_Device"/"<CU_Device" element per device; the adapter
// copies it with the pool's connection and the data file's path in place of
// the template's, leaving out Intel OpenCL devices unless integrated
// graphics are allowed. Rates come as "cl_device(i): 950.00 kH/s" and
// "cu_device(i): 1.20 MH/s".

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

// One device of the lists in TesshashMiner's template.
struct TesshashMinerDeviceConfig {
  int DeviceIndex = 0;
  std::string PCIeBus;
  bool OpenCL = false;  // from the OpenCL list, not the CUDA one
  std::string Name;
  std::string Platform;  // name of the OpenCL platform, e.g. one containing "Intel"
};

// Reads one device block of the template (the comment lines after its
// "OpenCL device config"/"CUDA Device config" heading, closing rule
// included). Platforms listed from 1 are matched to devices that number them
// from 0. A block without devices gives one empty record under index 0.
std::unordered_map<int, TesshashMinerDeviceConfig> ParseTesshashMinerDeviceCfg(std::string_view block);

// Copies TesshashMiner's template one line at a time: the connection and
// global elements are replaced, and "<CL_Device" elements of devices on an
// Intel platform are dropped unless `args.EnableIntegrated`. An element runs
// up to the next comment line.
class TesshashMinerConfigWriter {
 public:
  TesshashMinerConfigWriter(const BinaryArguments& args, std::string dataFile)
      : args_(args), dataFile_(std::move(dataFile)) {}
  std::string Line(std::string_view line);

 private:
  const BinaryArguments& args_;
  std::string dataFile_;
  bool skip_ = false;
  bool inBlock_ = false;
  std::string block_;
  std::unordered_map<int, TesshashMinerDeviceConfig> devices_;
};

class TesshashMinerImpl final : public MinerImpl {
 public:
  explicit TesshashMinerImpl(BinaryRunner& runner) : binaryRunner(runner) {}

  std::int8_t AvailableGPUs() override;
  util::Status Configure(const BinaryArguments& args) override;
  std::vector<std::string> ConstructCommandlineArgs(const BinaryArguments& args) override;
  std::uint64_t HashRate() override;
  void ParseOutput(std::string_view line) override;
  telemetry::MinerFigures Figures() override;

  // Has the program write its template to tesshash-miner-tmpl.conf.
  util::Status generateTempConf();

  RateTable CLHashRates();
  RateTable CUHashRates();

 private:
  BinaryRunner& binaryRunner;
  RateTable clhashRates;  // guarded by hashRatesLock
  RateTable cuhashRates;  // guarded by hashRatesLock
  std::mutex hashRatesLock;
  // Guarded by hashRatesLock as well.
  std::optional<std::uint64_t> sharesAccepted;
  std::optional<std::uint64_t> sharesRejected;
  std::uint64_t rateReports = 0;
};

}  // namespace miners
