#include "miners/lyclminer.h"

#include <algorithm>
#include <filesystem>

#include "logging/log.h"
#include "miners/adapters.h"
#include "platform/platform.h"

namespace miners {
namespace {

constexpr const char* kTemplateFile = "lyclMiner_tmpl.conf";
constexpr const char* kConfigFile = "lyclMiner.conf";
constexpr const char* kCountFile = "lyclMiner_tmp.conf";
constexpr std::string_view kDeviceMarker = "Device #";

// Ends with a blank line of its own, because the writer drops the template's lines, blank ones
// included, up to the next comment.
std::string connectionElement(const BinaryArguments& args) {
  return "<Connection Url = \"" + args.StratumUrl + "\"\n\tUsername = \"" + args.StratumUsername +
         "\"\n\tPassword = \"" + args.StratumPassword + "\"\n\tAlgorithm = \"Lyra2REv3\">\n\n";
}

}  // namespace

std::unique_ptr<MinerImpl> NewLyclMinerImpl(BinaryRunner& runner) {
  return std::make_unique<LyclMinerImpl>(runner);
}

// skip_ carries over between calls, so a writer serves one copy, fed in order. A "#" line ends the
// skipping and is itself kept. A "<Connection" line yields the generated element and is dropped,
// as are its attribute lines after it.
std::string LyclMinerConfigWriter::Line(std::string_view line) {
  std::string out;
  if (line.starts_with("#")) skip_ = false;
  if (line.starts_with("<Connection")) {
    out += connectionElement(args_);
    skip_ = true;
  }
  if (!skip_) {
    out += line;
    out += '\n';
  }
  return out;
}

std::int8_t LyclMinerImpl::AvailableGPUs() {
  const std::string countFile = binaryRunner.DataPath(kCountFile);
  std::error_code ignored;
  std::filesystem::remove(platform::PathFromUtf8(countFile), ignored);
  auto status = binaryRunner.RunToExit({"-g", binaryRunner.ArgumentPath(kCountFile)});
  if (!status || *status != 0) return 0;
  int devices = 0;
  // An unreadable listing is logged there and counts no device.
  (void)adapter::ForEachLine(countFile, [&](std::string_view line) {
    if (line.starts_with("<Device")) devices++;
  });
  std::filesystem::remove(platform::PathFromUtf8(countFile), ignored);
  reported.NoteListedDevices(static_cast<std::size_t>(std::min(devices, 127)));
  return static_cast<std::int8_t>(std::min(devices, 127));
}

util::Status LyclMinerImpl::Configure(const BinaryArguments& args) {
  const std::string templateFile = binaryRunner.DataPath(kTemplateFile);
  if (auto run = adapter::GenerationRun(binaryRunner, "-g", kTemplateFile, "lyclMiner"); !run) return run;
  LyclMinerConfigWriter writer(args);
  return adapter::CopyTemplate(templateFile, binaryRunner.DataPath(kConfigFile),
                               [&](std::string_view line) { return writer.Line(line); });
}

std::vector<std::string> LyclMinerImpl::ConstructCommandlineArgs(const BinaryArguments&) {
  return {binaryRunner.ArgumentPath(kConfigFile)};
}

std::uint64_t LyclMinerImpl::HashRate() { return reported.Sum(); }

telemetry::MinerFigures LyclMinerImpl::Figures() { return reported.Figures(); }

void LyclMinerImpl::ParseOutput(std::string_view raw) {
  if (binaryRunner.Debug.load()) logging::Debugf("[lyclMiner] %s\n", raw);
  std::string_view line = adapter::TrimSpace(raw);
  // "[time] Shares accepted: 3/4"
  reported.NoteShares(line);
  // "[time] Device #0: Lyra2REv3, 1.20 MH/s"
  const std::size_t marker = line.find(kDeviceMarker);
  if (marker == std::string_view::npos) return;
  // Reading starts right behind "#". "Device #3: Lyra2REv3, 640.5 kH/s" gives index 3 and rate
  // 640500.
  auto rate = adapter::ReadIndexedRate(line, marker + kDeviceMarker.size());
  if (!rate) return;
  reported.NoteRate(rate->first, rate->second);
}

}  // namespace miners
