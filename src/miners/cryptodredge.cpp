#include "miners/cryptodredge.h"

#include <thread>

#include "logging/log.h"
#include "miners/adapters.h"

namespace miners {
namespace {

constexpr std::string_view kGPUMarker = "INFO  - GPU";

}  // namespace

std::unique_ptr<MinerImpl> NewCryptoDredgeMinerImpl(BinaryRunner& runner) {
  return std::make_unique<CryptoDredgeMinerImpl>(runner);
}

std::int8_t CryptoDredgeMinerImpl::AvailableGPUs() {
  auto process = binaryRunner.launch({}, false);
  std::this_thread::sleep_for(listingTime_);
  // If the start failed there is nothing to end, and the count stays as it was.
  if (process) {
    (*process)->Kill();
    // Lines already in the pipe still reach the count.
    (*process)->Wait();
  }
  return gpuCount.load();
}

util::Status CryptoDredgeMinerImpl::Configure(const BinaryArguments&) { return util::Ok(); }

std::vector<std::string> CryptoDredgeMinerImpl::ConstructCommandlineArgs(const BinaryArguments& args) {
  return {"--intensity",   "5",  "--no-color",         "-a", "lyra2v3",           "-o",
          args.StratumUrl, "-u", args.StratumUsername, "-p", args.StratumPassword};
}

std::uint64_t CryptoDredgeMinerImpl::HashRate() { return reported.Sum(); }

telemetry::MinerFigures CryptoDredgeMinerImpl::Figures() { return reported.Figures(); }

void CryptoDredgeMinerImpl::ParseOutput(std::string_view raw) {
  if (binaryRunner.Debug.load()) logging::Debugf("[cryptodredge] %s\n", raw);
  std::string_view line = adapter::TrimSpace(raw);
  // "INFO  - Shares accepted: 3/4 (75%)"
  reported.NoteShares(line);
  const std::size_t marker = line.find(kGPUMarker);
  if (marker == std::string_view::npos) return;
  const std::size_t afterMarker = marker + kGPUMarker.size();

  // Device list: "INFO  - GPU0 GeForce GTX 1070, 8192 MB"
  if (line.find("MB") != std::string_view::npos && afterMarker < line.size()) {
    std::int8_t count = static_cast<std::int8_t>(adapter::DigitOrZero(line[afterMarker]) + 1);
    gpuCount.store(count);
    reported.NoteListedDevices(static_cast<std::size_t>(count));
    logging::Debugf("Set GPU Count to %d", count);
  }

  // Mining: "INFO  - GPU0 Lyra2v3 12,50MH/s"
  const std::size_t unitSuffix = line.find("H/s");
  if (unitSuffix == std::string_view::npos) return;
  const std::size_t space = line.find(' ', afterMarker);
  if (space == std::string_view::npos) return;
  auto index = adapter::ParseInteger(line.substr(afterMarker, space - afterMarker));
  if (!index) return;
  if (unitSuffix == 0) return;
  const std::size_t unit = unitSuffix - 1;
  const std::size_t lastSpace = line.substr(0, unit).rfind(' ');
  const std::size_t numberStart = lastSpace == std::string_view::npos ? 0 : lastSpace + 1;
  std::string number(line.substr(numberStart, unit - numberStart));
  for (char& c : number) {
    if (c == ',') c = '.';
  }
  std::uint64_t rate = adapter::ReadRate(number, line[unit]);
  reported.NoteRate(*index, rate);
}

}  // namespace miners
