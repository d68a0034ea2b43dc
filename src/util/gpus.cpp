#include "util/gpus.h"

#include <mutex>

#include "logging/log.h"
#include "platform/platform.h"

namespace util {
namespace {

struct Detection {
  std::mutex mu;
  std::vector<KnownGPU> table;  // guarded by mu; complete before the first detection
  bool tableBuilt = false;      // guarded by mu
  std::vector<GPU> cache;       // guarded by mu
  bool cacheFilled = false;     // guarded by mu
  std::string listingProblem;   // guarded by mu; why the listing could not run
};

Detection& detection() {
  static Detection d;
  return d;
}

// Every pattern is a word between two ".*": a row matches the names that
// contain the word as written. Matching it as a substring keeps a long name
// from driving a backtracking engine through one stack frame per character.
KnownGPU row(const std::string& word, GPUType type) { return KnownGPU{".*" + word + ".*", type, word}; }

std::vector<KnownGPU> buildTable(const char* virtualBox) {
  std::vector<KnownGPU> table = {
      row("NVIDIA", GPUTypeNVIDIA),
      row("AMD", GPUTypeAMD),
      row("Intel", GPUTypeIntel),
      row("Radeon", GPUTypeAMD),
  };
  // Lets a developer mine "on" VirtualBox's display adapter.
  if (virtualBox != nullptr && std::string_view(virtualBox) == "1") {
    table.push_back(row("VirtualBox", GPUTypeIntel));
  }
  return table;
}

const std::vector<KnownGPU>& tableLocked(Detection& d) {
  if (!d.tableBuilt) {
    auto value = platform::GetEnv("HRM_VIRTUALBOX");
    d.table = buildTable(value ? value->c_str() : nullptr);
    d.tableBuilt = true;
  }
  return d.table;
}

GPU classify(const std::vector<KnownGPU>& table, const std::string& name) {
  for (const auto& row : table) {
    if (name.find(row.Word) != std::string::npos) {
      logging::Debugf("GPU [%s] matched regex [%s]\n", name, row.RegExPattern);
      return GPU{name, row.Type};
    }
  }
  logging::Debugf("Unmatched GPU: [%s]\n", name);
  return GPU{name, GPUTypeOther};
}

// The table is complete at start-up, before any detection.
[[maybe_unused]] const bool kTableBuiltAtStartUp = [] {
  auto& d = detection();
  std::lock_guard<std::mutex> lock(d.mu);
  tableLocked(d);
  return true;
}();

}  // namespace

const std::vector<KnownGPU>& KnownGPUs() {
  auto& d = detection();
  std::lock_guard<std::mutex> lock(d.mu);
  return tableLocked(d);
}

std::vector<GPU> GetGPUsFromStrings(const std::vector<std::string>& names) {
  auto& d = detection();
  std::lock_guard<std::mutex> lock(d.mu);
  const auto& table = tableLocked(d);
  std::vector<GPU> gpus;
  gpus.reserve(names.size());
  for (const auto& name : names) gpus.push_back(classify(table, name));
  return gpus;
}

std::vector<GPU> GetGPUs() {
  auto& d = detection();
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.cacheFilled) return d.cache;
  }
  auto listed = platform::ListVideoAdapters();
  if (!listed) logging::Errorf("The graphics adapter listing could not run: %s", listed.error().text);
  auto gpus = GetGPUsFromStrings(listed ? *listed : std::vector<std::string>{});
  std::lock_guard<std::mutex> lock(d.mu);
  if (!d.cacheFilled) {
    d.cache = std::move(gpus);
    d.cacheFilled = true;
    d.listingProblem = listed ? "" : listed.error().text;
  }
  return d.cache;
}

std::string GPUListingProblem() {
  auto& d = detection();
  std::lock_guard<std::mutex> lock(d.mu);
  return d.listingProblem;
}

void ResetGPUDetectionForTest() {
  auto& d = detection();
  std::lock_guard<std::mutex> lock(d.mu);
  d.table.clear();
  d.tableBuilt = false;
  d.cache.clear();
  d.cacheFilled = false;
  d.listingProblem.clear();
}

}  // namespace util
