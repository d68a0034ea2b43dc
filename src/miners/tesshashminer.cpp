#include "miners/tesshashminer.h"

#include <algorithm>
#include <filesystem>

#include "logging/log.h"
#include "miners/adapters.h"
#include "platform/platform.h"

namespace miners {
namespace {

constexpr const char* kTemplateFile = "tesshash-miner-tmpl.conf";
constexpr const char* kConfigFile = "tesshash-miner.conf";
constexpr const char* kCountFile = "tesshash-miner-tmp.conf";
constexpr const char* kDataFile = "tesshash.dat";
constexpr std::string_view kBlockEnd = "#-#-#-#-#-#-#-#-#-#-#-";
// kBlockEnd is the beginning of this longer rule, so a search for kBlockEnd matches lines holding
// either one.
constexpr std::string_view kDeviceEnd = "#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#";
constexpr std::string_view kDeviceMarker = "_device(";

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The pieces are views into s and are valid only as long as its text is. There is at least one
// piece, even for empty input, so callers may read the first unchecked. The separator must not be
// empty, or the loop would not advance.
std::vector<std::string_view> split(std::string_view s, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (std::size_t at; (at = s.find(separator)) != std::string_view::npos;) {
    pieces.push_back(s.substr(0, at));
    s.remove_prefix(at + separator.size());
  }
  pieces.push_back(s);
  return pieces;
}

// Pieces that each keep their trailing separator; the last holds the rest.
std::vector<std::string_view> splitAfter(std::string_view s, char separator) {
  // "Name: X" split after ':' gives "Name:" and " X", so callers trim the piece they use.
  std::vector<std::string_view> pieces;
  for (std::size_t at; (at = s.find(separator)) != std::string_view::npos;) {
    pieces.push_back(s.substr(0, at + 1));
    s.remove_prefix(at + 1);
  }
  pieces.push_back(s);
  return pieces;
}

// A plain integer that fits, else 0.
int integerOrZero(std::string_view s) {
  auto v = adapter::ParseInteger(s);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return 0;
  return static_cast<int>(*v);
}

// Without the separator the whole input comes back, so a bare value is still read.
std::string_view afterLast(std::string_view s, std::string_view separator) {
  std::size_t at = s.rfind(separator);
  return at == std::string_view::npos ? s : s.substr(at + separator.size());
}

// Only the opening tag is written here, so a closing tag has to come from template lines that are
// copied.
std::string connectionElement(const BinaryArguments& args) {
  return "<Connection Url = \"" + args.StratumUrl + "\"\n\tUsername = \"" + args.StratumUsername +
         "\"\n\tPassword = \"" + args.StratumPassword + "\"\n\tAlgorithm = \"Tesshash\">\n\n";
}

std::string globalElement(const std::string& dataFile) {
  return "<Global Debug=\"false\" TesshashDataFileVerification=\"false\" TesshashDataFile=\"" + dataFile +
         "\">\n\n";
}

std::string describe(const TesshashMinerDeviceConfig& d) {
  // The order must match the placeholders in the format string below.
  const logging::Value values[] = {d.DeviceIndex, d.PCIeBus, d.OpenCL, d.Name, d.Platform};
  return logging::Format("{DeviceIndex:%d PCIeBus:%s OpenCL:%t Name:%s Platform:%s}", values);
}

}  // namespace

std::unique_ptr<MinerImpl> NewTesshashMinerImpl(BinaryRunner& runner) {
  return std::make_unique<TesshashMinerImpl>(runner);
}

// Walks the block once, filling current from the lines that follow a "DeviceIndex:" line.
// Platforms have to be listed before the devices that refer to them, since names are looked up as
// each "Platform index:" line is read. The result has at least one entry, because current is
// stored at the end even if no device was found.
std::unordered_map<int, TesshashMinerDeviceConfig> ParseTesshashMinerDeviceCfg(std::string_view block) {
  std::vector<std::string_view> lines = split(block, "\n");
  const bool openCL = contains(lines[0], "OpenCL");
  std::unordered_map<int, std::string> platforms;
  std::unordered_map<int, TesshashMinerDeviceConfig> devices;
  TesshashMinerDeviceConfig current;
  current.OpenCL = openCL;
  bool inPlatforms = false;
  bool inDevice = false;
  for (std::size_t i = 1; i < lines.size(); i++) {
    std::string_view line = lines[i];
    if (contains(line, "Available devices")) {
      inPlatforms = false;
    } else if (contains(line, "Available platforms")) {
      inPlatforms = true;
    }
    // "# 1. Platform name: AMD Accelerated Parallel Processing"
    if (inPlatforms && contains(line, "Platform name")) {
      std::vector<std::string_view> pieces = split(line, ": ");
      if (pieces.size() >= 2) {
        // The list counts platforms from 1 while devices refer to them from 0. In "# 1. Platform
        // name: AMD ..." the character at position 2 is '1', so the name is stored under 0 and
        // found by "Platform index: 0".
        int number = line.size() >= 3 ? adapter::DigitOrZero(line[2]) : 0;
        platforms[number - 1] = std::string(adapter::TrimSpace(pieces[1]));
      }
    }
    if (contains(line, "DeviceIndex:")) {
      // A new index while a device is still open means that the previous one is complete. It is
      // stored and current is reset, so that no field carries over to the next device.
      if (inDevice) {
        devices[current.DeviceIndex] = current;
        current = TesshashMinerDeviceConfig{};
        current.OpenCL = openCL;
      }
      current.DeviceIndex = integerOrZero(adapter::TrimSpace(afterLast(line, " ")));
      inDevice = true;
    }
    if (inDevice && contains(line, "Name:")) {
      std::vector<std::string_view> pieces = splitAfter(line, ':');
      if (pieces.size() >= 2) current.Name = std::string(adapter::TrimSpace(pieces[1]));
    }
    if (inDevice && contains(line, "PCIeBusId:")) {
      current.PCIeBus = std::string(adapter::TrimSpace(afterLast(line, " ")));
    }
    if (inDevice && contains(line, "Platform index:")) {
      // An unknown platform leaves the name empty, and the Intel check in Line then keeps the
      // device.
      auto platform = platforms.find(integerOrZero(adapter::TrimSpace(afterLast(line, ": "))));
      current.Platform = platform == platforms.end() ? "" : platform->second;
    }
    // Closing the device stops later lines from changing its fields. The values stay in current
    // until they are stored.
    if (inDevice && contains(line, kDeviceEnd)) inDevice = false;
  }
  // The loop stores a device only when the next one begins, so the last is stored here.
  devices[current.DeviceIndex] = current;
  return devices;
}

// Returns the text that replaces one template line, newline included, or an empty string if the
// line is dropped. Lines must come in file order, since skip_, block_ and devices_ carry over from
// one call to the next.
std::string TesshashMinerConfigWriter::Line(std::string_view line) {
  std::string out;
  // A comment line ends any skipping. Testing this first means that the comment line itself is
  // copied.
  if (line.starts_with("#")) skip_ = false;
  // The new element goes straight into out, so it is returned even though skip_ then drops the
  // template's own line.
  if (line.starts_with("<Connection")) out += connectionElement(args_);
  if (line.starts_with("<Global")) out += globalElement(dataFile_);

  if (contains(line, "OpenCL device config") || contains(line, "CUDA Device config")) {
    logging::Debugf("Entering device block");
    inBlock_ = true;
  } else if (inBlock_) {
    // Lines are gathered for parsing here and are still copied to the output below.
    block_ += line;
    block_ += '\n';
  }
  if (inBlock_ && contains(line, kBlockEnd)) {
    // A later block's list replaces the earlier one, so device elements are
    // judged by the list that precedes them.
    devices_ = ParseTesshashMinerDeviceCfg(block_);
    logging::Debugf("Exiting device block");
    // find leaves the map as it is, whereas operator[] would add a made-up device 0 that the check
    // further down could match.
    auto first = devices_.find(0);
    logging::Debugf("%s", describe(first == devices_.end() ? TesshashMinerDeviceConfig{} : first->second));
    inBlock_ = false;
    block_.clear();
  }

  // Drops the template's version of the element, this line and those after it, up to the next line
  // that starts with '#'.
  if (line.starts_with("<Connection") || line.starts_with("<Global")) skip_ = true;

  // <CL_Device DeviceIndex = "1"
  if (line.starts_with("<CL_Device")) {
    // The line shown splits into "<CL_Device ", "DeviceIndex ", "= " and the quoted number, so the
    // fourth piece without its quotes gives index 1.
    std::vector<std::string_view> pieces = splitAfter(line, ' ');
    if (pieces.size() >= 4) {
      std::string_view quoted = pieces[3];
      while (!quoted.empty() && quoted.front() == '"') quoted.remove_prefix(1);
      while (!quoted.empty() && quoted.back() == '"') quoted.remove_suffix(1);
      auto device = devices_.find(integerOrZero(quoted));
      if (device != devices_.end() && contains(device->second.Platform, "Intel") && !args_.EnableIntegrated) {
        logging::Debugf("Intel disabled.");
        // The rest of the device's element goes too, until a line starting with '#' turns copying
        // back on.
        skip_ = true;
      }
    }
  }

  if (!skip_) {
    out += line;
    out += '\n';
  }
  return out;
}

util::Status TesshashMinerImpl::generateTempConf() {
  return adapter::GenerationRun(binaryRunner, "--gen-conf", kTemplateFile, "TesshashMiner");
}

std::int8_t TesshashMinerImpl::AvailableGPUs() {
  logging::Debugf("AvailableGPUs called\n");
  const std::string countFile = binaryRunner.DataPath(kCountFile);
  std::error_code ignored;
  std::filesystem::remove(platform::PathFromUtf8(countFile), ignored);
  auto status = binaryRunner.RunToExit({"--gen-conf", binaryRunner.ArgumentPath(kCountFile)});
  if (!status) {
    logging::Error(status.error());
    return 0;
  }
  if (*status != 0) {
    logging::Errorf("Process state: %d", *status);
    return 0;
  }
  // Intel devices count whatever the user allows: the listing is about what
  // the program can see.
  int devices = 0;
  (void)adapter::ForEachLine(countFile, [&](std::string_view line) {
    if (line.starts_with("<CL_Device") || line.starts_with("<CU_Device")) devices++;
  });
  std::filesystem::remove(platform::PathFromUtf8(countFile), ignored);
  return static_cast<std::int8_t>(std::min(devices, 127));
}

util::Status TesshashMinerImpl::Configure(const BinaryArguments& args) {
  if (auto run = generateTempConf(); !run) return run;
  TesshashMinerConfigWriter writer(args, binaryRunner.ArgumentPath(kDataFile));
  return adapter::CopyTemplate(binaryRunner.DataPath(kTemplateFile), binaryRunner.DataPath(kConfigFile),
                               [&](std::string_view line) { return writer.Line(line); });
}

std::vector<std::string> TesshashMinerImpl::ConstructCommandlineArgs(const BinaryArguments&) {
  return {"--conf", binaryRunner.ArgumentPath(kConfigFile)};
}

std::uint64_t TesshashMinerImpl::HashRate() {
  std::lock_guard<std::mutex> lock(hashRatesLock);
  // Both sums are taken under one lock, so ParseOutput can't change either table between them.
  return adapter::SumRates(clhashRates) + adapter::SumRates(cuhashRates);
}

RateTable TesshashMinerImpl::CLHashRates() {
  std::lock_guard<std::mutex> lock(hashRatesLock);
  return clhashRates;
}

RateTable TesshashMinerImpl::CUHashRates() {
  std::lock_guard<std::mutex> lock(hashRatesLock);
  return cuhashRates;
}

telemetry::MinerFigures TesshashMinerImpl::Figures() {
  std::lock_guard<std::mutex> lock(hashRatesLock);
  telemetry::MinerFigures f;
  f.devices = adapter::DevicesOf(clhashRates, false);
  // An index can occur in both tables, so the flag is what tells a CUDA device from an OpenCL
  // device with the same number.
  auto cuda = adapter::DevicesOf(cuhashRates, true);
  f.devices.insert(f.devices.end(), cuda.begin(), cuda.end());
  f.accepted = sharesAccepted;
  f.rejected = sharesRejected;
  f.rateReports = rateReports;
  return f;
}

void TesshashMinerImpl::ParseOutput(std::string_view raw) {
  if (binaryRunner.Debug.load()) logging::Debugf("[TesshashMiner] %s\n", raw);
  std::string_view line = adapter::TrimSpace(raw);
  // "[time] Shares accepted: 3/4"
  if (auto shares = adapter::ReadAcceptedOfTotal(line)) {
    // This lock ends with the block. The mutex is not recursive, so it must be released before the
    // rate code below locks it again.
    std::lock_guard<std::mutex> lock(hashRatesLock);
    sharesAccepted = shares->first;
    sharesRejected = shares->second;
  }
  // "[time] cu_device(1): 1.20 MH/s"
  const std::size_t marker = line.find(kDeviceMarker);
  if (marker == std::string_view::npos || !line.ends_with("H/s") || !contains(line, ": ")) return;
  // The two letters before the marker are read below, and marker - 2 would wrap round if they were
  // missing.
  if (marker < 2) return;
  const std::size_t indexStart = marker + kDeviceMarker.size();
  const std::size_t close = line.find(')', indexStart);
  if (close == std::string_view::npos) return;
  // An unreadable index still counts, as device 0.
  const std::int64_t index = adapter::ParseInteger(line.substr(indexStart, close - indexStart)).value_or(0);
  // Only "cu" selects the CUDA table; other prefixes, such as "cl", count as OpenCL.
  const bool cuda = line.substr(marker - 2, 2) == "cu";
  // The check above guarantees a match. Taking the last ": " puts the start right before the rate.
  const std::size_t numberStart = line.rfind(": ") + 2;
  // The line ends in a space, a unit letter and "H/s", five characters in all. For "cu_device(1):
  // 1.20 MH/s", 23 long, the number spans 14 up to 18 and the unit 'M' is at 19.
  const std::size_t numberEnd = line.size() - 5;
  // With no number, as in "cu_device(1): MH/s", the start is 14 and the end 13, and the length
  // below would wrap round.
  if (numberStart > numberEnd) return;
  std::uint64_t rate = adapter::ReadRate(line.substr(numberStart, numberEnd - numberStart), line[line.size() - 4]);
  std::lock_guard<std::mutex> lock(hashRatesLock);
  (cuda ? cuhashRates : clhashRates)[index] = rate;
  rateReports++;
}

}  // namespace miners
