#include "telemetry/rig.h"

#include <algorithm>
#include <map>

namespace telemetry {
namespace {

// Rig positions of one kind of adapter, in order.
struct Lists {
  std::vector<int> nvidia, amd, intel, opencl;
  std::vector<int>* forVendor(const std::string& vendor) {
    if (vendor == "NVIDIA") return &nvidia;
    if (vendor == "AMD") return &amd;
    if (vendor == "INTEL") return &intel;
    return nullptr;
  }
};

void addMiner(AdapterRow& row, const MinerInput& m) {
  if (row.miner.find(m.miner) != std::string::npos) return;
  if (!row.miner.empty()) row.miner += ", ";
  row.miner += m.miner;
  row.restarts += m.restarts;
  row.giveUps += m.giveUps;
  // The worst of the miners' states shows.
  if (static_cast<int>(m.watchdog) > static_cast<int>(row.watchdog)) row.watchdog = m.watchdog;
}

void addRate(AdapterRow& row, const std::string& miner, std::uint64_t rate) {
  for (auto& r : row.rates) {
    if (r.miner == miner) {
      r.hashRate += rate;
      return;
    }
  }
  row.rates.push_back({miner, rate});
}

void addShares(std::optional<std::uint64_t>& into, std::optional<std::uint64_t> value) {
  if (!value) return;
  into = into.value_or(0) + *value;
}

constexpr double kCoinsPerDay = 14400.0;

bool mines(MinerStatus status) { return status == MinerStatus::kRunning; }

}  // namespace

void Settle(Snapshot& snap) {
  std::map<std::string, const MinerRow*> byName;
  for (const auto& m : snap.miners) byName[m.miner] = &m;
  const auto running = [&](const std::string& miner) {
    auto it = byName.find(miner);
    return it != byName.end() && mines(it->second->status);
  };
  std::map<std::string, std::uint64_t> minerRates;
  snap.totalHashRate = 0;
  for (auto& row : snap.adapters) {
    row.hashRate = 0;
    for (const auto& r : row.rates) {
      if (!running(r.miner)) continue;
      row.hashRate += r.hashRate;
      minerRates[r.miner] += r.hashRate;
    }
    snap.totalHashRate += row.hashRate;
  }
  snap.runningMiners = 0;
  for (auto& m : snap.miners) {
    m.hashRate = mines(m.status) ? minerRates[m.miner] : 0;
    if (m.status == MinerStatus::kRunning || m.status == MinerStatus::kSilent) snap.runningMiners++;
  }
  snap.earningsPerDay.reset();
  if (snap.networkHashRate && snap.networkHashRate->value != 0) {
    snap.earningsPerDay = static_cast<double>(snap.totalHashRate) /
                          static_cast<double>(snap.networkHashRate->value) * kCoinsPerDay;
  }
}

namespace {

// The listed adapters, one row each, in the system's order.
void placeListing(const RigInput& input, Snapshot& snap, Lists& lists) {
  for (const auto& a : input.adapters) {
    auto* list = lists.forVendor(a.vendor);
    if (!list) continue;
    AdapterRow row;
    row.index = static_cast<int>(snap.adapters.size());
    row.name = a.name;
    row.vendor = a.vendor;
    list->push_back(row.index);
    if (a.vendor != "NVIDIA") lists.opencl.push_back(row.index);
    snap.adapters.push_back(std::move(row));
  }
}

// Sensor readings on their adapters.
void placeSensors(const RigInput& input, Snapshot& snap, Lists& lists) {
  // Sensors by vendor and order; one the listing lacks gets a row of its own.
  // Before the listing is known there is nothing to tell which adapter a
  // reading belongs to, so none is shown rather than one on the wrong row.
  std::map<std::string, std::size_t> seenOfVendor;
  for (const auto& s : input.adapters.empty() ? std::vector<SensorReading>{} : input.sensors) {
    auto* list = lists.forVendor(s.vendor);
    if (!list) continue;
    std::size_t nth = seenOfVendor[s.vendor]++;
    if (nth >= list->size()) {
      AdapterRow row;
      row.index = static_cast<int>(snap.adapters.size());
      row.name = s.name;
      row.vendor = s.vendor;
      list->push_back(row.index);
      if (s.vendor != "NVIDIA") lists.opencl.push_back(row.index);
      snap.adapters.push_back(std::move(row));
    }
    AdapterRow& row = snap.adapters[static_cast<std::size_t>((*list)[nth])];
    if (row.name.empty()) row.name = s.name;
    row.temperatureC = s.temperatureC;
    row.fanPercent = s.fanPercent;
    row.fanRpm = s.fanRpm;
    row.powerW = s.powerW;
  }
}

// One miner's devices on their adapters, with its rates and share counts.
void placeMiner(const MinerInput& m, Snapshot& snap, Lists& lists) {
  // Adapters this miner mines on, for its whole-program share counts.
  std::vector<int> served;
  for (const auto& d : m.figures.devices) {
    std::vector<int>* list = nullptr;
    // A multi-vendor miner's OpenCL devices are the AMD cards where there
    // are any: integrated graphics mine only when the user allows them.
    if (d.cuda)
      list = &lists.nvidia;
    else if (m.multiVendor)
      list = lists.amd.empty() ? &lists.opencl : &lists.amd;
    else
      list = lists.forVendor(m.vendor);
    int position = -1;
    if (list && d.index >= 0 && static_cast<std::size_t>(d.index) < list->size()) {
      position = (*list)[static_cast<std::size_t>(d.index)];
    } else {
      // A device the listing does not show: a row of its own.
      AdapterRow row;
      row.index = static_cast<int>(snap.adapters.size());
      row.vendor = d.cuda ? "NVIDIA" : (m.multiVendor ? "" : m.vendor);
      position = row.index;
      snap.adapters.push_back(std::move(row));
    }
    AdapterRow& row = snap.adapters[static_cast<std::size_t>(position)];
    addMiner(row, m);
    addRate(row, m.miner, d.hashRate);
    row.hashRate += d.hashRate;
    addShares(row.accepted, d.accepted);
    addShares(row.rejected, d.rejected);
    if (std::find(served.begin(), served.end(), position) == served.end()) served.push_back(position);
    snap.totalHashRate += d.hashRate;
  }
  if (served.size() == 1) {
    AdapterRow& row = snap.adapters[static_cast<std::size_t>(served.front())];
    addShares(row.accepted, m.figures.accepted);
    addShares(row.rejected, m.figures.rejected);
  }
  if (served.empty()) {
    // Not mining yet: the miner shows on the adapters of its vendor.
    std::vector<int>* list = m.multiVendor ? nullptr : lists.forVendor(m.vendor);
    if (list) {
      for (int position : *list) addMiner(snap.adapters[static_cast<std::size_t>(position)], m);
    }
  }
}

}  // namespace

Snapshot Assemble(const RigInput& input, std::chrono::system_clock::time_point now) {
  Snapshot snap;
  snap.taken = now;
  Lists lists;
  placeListing(input, snap, lists);
  placeSensors(input, snap, lists);
  for (const auto& m : input.miners) placeMiner(m, snap, lists);
  return snap;
}

}  // namespace telemetry
