#include "miners/ccminer.h"

#include "logging/log.h"
#include "miners/adapters.h"

namespace miners {
namespace {

constexpr std::string_view kGPUMarker = "GPU #";

}  // namespace

std::unique_ptr<MinerImpl> NewCCMinerImpl(BinaryRunner& runner) {
  return std::make_unique<CCMinerImpl>(runner);
}

std::int8_t CCMinerImpl::AvailableGPUs() {
  // The listing exits by itself; its status says nothing the count doesn't.
  (void)binaryRunner.RunToExit({"-n"});
  return gpuCount.load();
}

// There is no configuration file to write; pool and login go on the command line.
util::Status CCMinerImpl::Configure(const BinaryArguments&) { return util::Ok(); }

std::vector<std::string> CCMinerImpl::ConstructCommandlineArgs(const BinaryArguments& args) {
  return {"--max-log-rate", "0", "--no-color", "-a", "lyra2v3",          "-o",
          args.StratumUrl,  "-u", args.StratumUsername, "-p", args.StratumPassword};
}

std::uint64_t CCMinerImpl::HashRate() { return reported.Sum(); }

telemetry::MinerFigures CCMinerImpl::Figures() { return reported.Figures(); }

void CCMinerImpl::ParseOutput(std::string_view raw) {
  if (binaryRunner.Debug.load()) logging::Debugf("[ccminer] %s\n", raw);
  std::string_view line = adapter::TrimSpace(raw);
  // "accepted: 3/3 (diff 0.012), 41.00 MH/s yes!"
  reported.NoteShares(line);
  const std::size_t marker = line.find(kGPUMarker);
  if (marker == std::string_view::npos) return;
  const std::size_t afterMarker = marker + kGPUMarker.size();

  // Listing: "GPU #0: SM 6.1 GeForce GTX 1070 (8192 MB)"
  if (line.ends_with(")") && afterMarker < line.size()) {
    std::int8_t count = static_cast<std::int8_t>(adapter::DigitOrZero(line[afterMarker]) + 1);
    gpuCount.store(count);
    reported.NoteListedDevices(static_cast<std::size_t>(count));
    logging::Debugf("Set GPU Count to %d", count);
  }

  // Mining: "GPU #1: GeForce GTX 1070, 20.50 MH/s"
  auto rate = adapter::ReadIndexedRate(line, afterMarker);
  if (!rate) return;
  reported.NoteRate(rate->first, rate->second);
}

}  // namespace miners
