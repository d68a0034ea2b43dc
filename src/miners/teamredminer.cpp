/*
 * Runs the miner through its command line and turns the text it prints into a GPU count,
 * per-device hash rates and share counts. AvailableGPUs runs the listing command, then returns the
 * count that ParseOutput stored from the printed lines. Rate lines fill hashRates, deviceShares
 * and rateReports, which share hashRatesLock with the methods that report them.
 */
#include "miners/teamredminer.h"

#include "logging/log.h"
#include "miners/adapters.h"

namespace miners {
namespace {

constexpr std::string_view kDetected = "] Detected ";
constexpr std::string_view kGPUMarker = "] GPU ";
constexpr std::string_view kAlgorithm = "lyra2rev3: ";

// The device's share counts after its rates: "... a:12 r:1 hw:0".
std::optional<std::pair<std::uint64_t, std::uint64_t>> deviceSharesOf(std::string_view rest) {
  // The key begins with a space so that it matches only at the start of a word. The number runs to
  // the next space or the end, so " a:12 r:1" gives 12 for " a:". A missing key, a non-integer or
  // a negative number gives nullopt.
  auto count = [&](std::string_view key) -> std::optional<std::uint64_t> {
    std::size_t at = rest.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view digits = rest.substr(at + key.size());
    digits = digits.substr(0, digits.find(' '));
    auto n = adapter::ParseInteger(digits);
    if (!n || *n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*n);
  };
  auto accepted = count(" a:");
  auto rejected = count(" r:");
  if (!accepted || !rejected) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(*accepted, *rejected);
}

}  // namespace

// The result keeps a reference to runner, so runner must outlive it.
std::unique_ptr<MinerImpl> NewTeamRedMinerImpl(BinaryRunner& runner) {
  return std::make_unique<TeamRedMinerImpl>(runner);
}

std::int8_t TeamRedMinerImpl::AvailableGPUs() {
  (void)binaryRunner.RunToExit({"--list_devices"});
  // Atomic, so no lock is needed. Without a matching line in the listing the earlier value stands,
  // 0 at first.
  return gpuCount.load();
}

util::Status TeamRedMinerImpl::Configure(const BinaryArguments&) { return util::Ok(); }

std::vector<std::string> TeamRedMinerImpl::ConstructCommandlineArgs(const BinaryArguments& args) {
  return {"--log_interval=10", "--disable_colors", "-a", "lyra2rev3",          "-o",
          args.StratumUrl,     "-u",               args.StratumUsername, "-p", args.StratumPassword};
}

std::uint64_t TeamRedMinerImpl::HashRate() {
  std::lock_guard<std::mutex> lock(hashRatesLock);
  return adapter::SumRates(hashRates);
}

RateTable TeamRedMinerImpl::HashRates() {
  std::lock_guard<std::mutex> lock(hashRatesLock);
  return hashRates;
}

telemetry::MinerFigures TeamRedMinerImpl::Figures() {
  std::lock_guard<std::mutex> lock(hashRatesLock);
  telemetry::MinerFigures f;
  f.devices = adapter::DevicesOf(hashRates, false);
  for (auto& d : f.devices) {
    auto shares = deviceShares.find(d.index);
    // Devices whose rate lines carried no readable share counts keep what DevicesOf set.
    if (shares == deviceShares.end()) continue;
    d.accepted = shares->second.first;
    d.rejected = shares->second.second;
  }
  f.rateReports = rateReports;
  return f;
}

void TeamRedMinerImpl::ParseOutput(std::string_view raw) {
  if (binaryRunner.Debug.load()) logging::Debugf("[teamRedMiner] %s\n", raw);
  std::string_view line = adapter::TrimSpace(raw);

  // "[time] Detected 3 devices, listed in pcie bus id order:" (one digit only)
  if (line.find("] Detected") != std::string_view::npos && line.find("devices, ") != std::string_view::npos) {
    const std::size_t detected = line.find(kDetected);
    const std::size_t digit = detected + kDetected.size();
    // The npos test must come first, because digit has wrapped round to a small index when the
    // marker is missing.
    if (detected != std::string_view::npos && digit < line.size()) {
      logging::Debugf("GPUCountString: %s", line.substr(digit, 1));
      std::int8_t count = static_cast<std::int8_t>(adapter::DigitOrZero(line[digit]));
      gpuCount.store(count);
      logging::Debugf("Set GPU Count to %d", count);
    }
  }

  // "[time] GPU 2 [64C, fan 40%] lyra2rev3: 25.00Mh/s, avg 24.90Mh/s, ..."
  const std::size_t marker = line.find(kGPUMarker);
  if (marker == std::string_view::npos || line.find("lyra2rev3") == std::string_view::npos) return;
  const std::size_t indexStart = marker + kGPUMarker.size();
  const std::size_t bracket = line.find('[', indexStart);
  // Needs at least one character before the bracket, or the length below would wrap round. "GPU
  // [60C]" stops here.
  if (bracket == std::string_view::npos || bracket < indexStart + 1) return;
  // Leaves out the space before the bracket, so "2 [" is read as "2".
  auto index = adapter::ParseInteger(line.substr(indexStart, bracket - 1 - indexStart));
  if (!index) return;
  const std::size_t algorithm = line.find(kAlgorithm);
  if (algorithm == std::string_view::npos) return;
  const std::size_t numberStart = algorithm + kAlgorithm.size();
  // The first "h/s" after the algorithm ends the current rate; the average and pool rates come
  // later.
  const std::size_t unitSuffix = line.find("h/s", numberStart);
  if (unitSuffix == std::string_view::npos || unitSuffix < numberStart + 1) return;
  const std::size_t unit = unitSuffix - 1;
  // "25.00Mh/s" is split into "25.00" and 'M', giving 25000000.
  std::uint64_t rate = adapter::ReadRate(line.substr(numberStart, unit - numberStart), line[unit]);
  auto shares = deviceSharesOf(line.substr(numberStart));
  std::lock_guard<std::mutex> lock(hashRatesLock);
  hashRates[*index] = rate;
  rateReports++;
  // A line without both counts leaves the device's earlier shares in place.
  if (shares) deviceShares[*index] = *shares;
}

}  // namespace miners
