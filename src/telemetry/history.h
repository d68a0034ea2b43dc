#pragma once

// The hash-rate history of the last 24 hours: one point a minute with the
// total and each adapter's rate, kept in memory and in a small file in the
// data folder so that it survives a restart of the program.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "util/result.h"

namespace telemetry {

struct HistoryPoint {
  std::int64_t time = 0;      // seconds since the Unix epoch
  std::uint64_t total = 0;    // hashes per second
  std::vector<std::uint64_t> adapters;  // by rig position
};

class History {
 public:
  static constexpr std::chrono::seconds kSpan = std::chrono::hours(24);
  static constexpr std::chrono::seconds kInterval = std::chrono::minutes(1);
  static constexpr std::size_t kMaxAdapters = 32;

  // Keeps the file at `path`. Load reads it; a file that cannot be read as a
  // history is moved aside to `path` + ".damaged" and the history starts empty.
  explicit History(std::string path);
  void Load(std::chrono::system_clock::time_point now);

  // Adds a point and writes the file; points older than kSpan leave.
  // `names` are the adapters' names at their rig positions.
  util::Status Add(HistoryPoint point, const std::vector<std::string>& names);

  // {"names": [...], "points": [[time, total, [rate, ...]], ...]}, oldest first.
  nlohmann::json ToJson() const;
  std::size_t Size() const;

 private:
  util::Status save() HRM_REQUIRES(mu_);

  const std::string path_;
  mutable base::Mutex mu_;
  std::deque<HistoryPoint> points_ HRM_GUARDED_BY(mu_);  // oldest first
  std::vector<std::string> names_ HRM_GUARDED_BY(mu_);
};

}  // namespace telemetry
