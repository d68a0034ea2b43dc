#pragma once

// Pieces every miner adapter shares: cutting numbers out of a program's
// console lines, the per-device rate tables, and running a program to have
// it write a configuration template that is then copied line by line.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "telemetry/rig.h"
#include "util/result.h"

namespace miners {

class BinaryRunner;

// Latest rate (hashes per second) of each device, by the program's device index.
using RateTable = std::unordered_map<std::int64_t, std::uint64_t>;

namespace adapter {

// The line without white space at either end.
std::string_view TrimSpace(std::string_view s);

// A plain decimal integer with an optional sign; nullopt for anything else,
// including surrounding spaces and values outside 64 bits.
std::optional<std::int64_t> ParseInteger(std::string_view s);

// The digit's value; any other character counts as 0.
int DigitOrZero(char c);

// The rate a program printed as `number` followed by the unit prefix `unit`
// (k, M or G in either case; anything else means plain hashes). A number that
// cannot be read is logged and counts as 0.
std::uint64_t ReadRate(std::string_view number, char unit);

std::uint64_t SumRates(const RateTable& rates);

// A rate line of the form "<marker><index>: <anything>, <number> <unit>H/s",
// with `indexStart` just past the marker: the device index up to the first
// ":" after it, the number between the last ", " and the last five
// characters, and the unit letter fourth from the end. nullopt when the line
// does not end in "H/s" or a part cannot be cut out.
std::optional<std::pair<std::int64_t, std::uint64_t>> ReadIndexedRate(std::string_view line,
                                                                      std::size_t indexStart);

// Share counts of a line holding "accepted: <accepted>/<total>", as the
// programs print after each share the pool answered: accepted and rejected.
std::optional<std::pair<std::uint64_t, std::uint64_t>> ReadAcceptedOfTotal(std::string_view line);

// Per-device figures of a rate table, in device order.
std::vector<telemetry::DeviceFigures> DevicesOf(const RateTable& rates, bool cuda);

// What a program that reports one rate per device and a running
// "accepted: <accepted>/<total>" count has said so far. Its output is parsed
// on the supervisor's reading thread while the backend reads the figures.
//
// Its devices are those the program listed: a rate of another device is no
// rate of this rig, and without a listing at most kMaxDevices are kept. A
// device's rate not renewed for kRateLife is no longer its rate.
class RatesAndShares {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxDevices = 64;
  static constexpr std::chrono::minutes kRateLife{2};

  explicit RatesAndShares(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // Takes the counts of a share line; other lines leave them as they are.
  void NoteShares(std::string_view line);
  // The program's listing counted this many devices, numbered from 0.
  void NoteListedDevices(std::size_t devices);
  // Takes the device's latest rate and counts one rate report.
  void NoteRate(std::int64_t device, std::uint64_t rate);

  std::uint64_t Sum();
  RateTable Rates();
  // The rates by device, the share counts (none until a share line came) and
  // the number of rate reports.
  telemetry::MinerFigures Figures();

 private:
  // Forgets the rates not renewed in time.
  void ageLocked() HRM_REQUIRES(mutex_);

  const std::function<Clock::time_point()> now_;
  base::Mutex mutex_;
  RateTable rates_ HRM_GUARDED_BY(mutex_);
  std::unordered_map<std::int64_t, Clock::time_point> renewed_ HRM_GUARDED_BY(mutex_);  // when each rate came
  std::optional<std::size_t> listed_ HRM_GUARDED_BY(mutex_);
  std::optional<std::uint64_t> accepted_ HRM_GUARDED_BY(mutex_);
  std::optional<std::uint64_t> rejected_ HRM_GUARDED_BY(mutex_);
  std::uint64_t rateReports_ HRM_GUARDED_BY(mutex_) = 0;
};

// Runs the program with `flag` and the data directory's file `file` to have
// it write a template there, after deleting any earlier file. A non-zero
// exit status gives "Was unable to configure <programName>. Exit code <status>".
util::Status GenerationRun(BinaryRunner& runner, const std::string& flag, const std::string& file,
                           const std::string& programName);

// Calls `line` for each line of the file (without "\n" and a "\r" before it)
// until the end or a line of 64 KiB or more, which is an error. An open
// failure is logged and returned.
util::Status ForEachLine(const std::string& path, const std::function<void(std::string_view)>& line);

// Writes the template at `templatePath` anew to `targetPath`, each line
// replaced by what `copyLine` makes of it.
util::Status CopyTemplate(const std::string& templatePath, const std::string& targetPath,
                          const std::function<std::string(std::string_view)>& copyLine);

}  // namespace adapter
}  // namespace miners
