/*
 * Keeps a bounded series of hash-rate points in rising time order and mirrors it to a JSON file.
 * Load replaces what is in memory with the usable part of the file; Add trims, appends and
 * rewrites the whole file. Load belongs before the first Add, which would otherwise overwrite the
 * stored points. One mutex guards points and names and stays held during file access, so readers
 * wait for the disk.
 */
#include "telemetry/history.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "platform/platform.h"

namespace telemetry {
namespace {

using nlohmann::json;

// A day of points is about 60 KB; anything far larger is not a history.
constexpr std::uintmax_t kMaxFileSize = 4 * 1024 * 1024;

std::int64_t seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Expects a fresh point: rates are appended, and a refusal may leave it half filled.
bool readPoint(const json& item, HistoryPoint& point) {
  if (!item.is_array() || item.size() != 3 || !item[0].is_number_integer() || !item[1].is_number_unsigned() ||
      !item[2].is_array() || item[2].size() > History::kMaxAdapters) {
    return false;
  }
  point.time = item[0].get<std::int64_t>();
  point.total = item[1].get<std::uint64_t>();
  for (const auto& rate : item[2]) {
    if (!rate.is_number_unsigned()) return false;
    point.adapters.push_back(rate.get<std::uint64_t>());
  }
  return true;
}

}  // namespace

History::History(std::string path) : path_(std::move(path)) {}

void History::Load(std::chrono::system_clock::time_point now) {
  base::MutexLock lock(mu_);
  points_.clear();
  names_.clear();
  const std::filesystem::path file = platform::PathFromUtf8(path_);
  std::error_code ec;
  // A first start has no file: the history stays empty and nothing is set aside.
  if (!std::filesystem::exists(file, ec)) return;

  auto setAside = [&](const std::string& why) HRM_REQUIRES(mu_) {
    logging::Warnf("Hash-rate history %s is damaged (%s); starting a new one\n", path_, why);
    (void)platform::RenameOver(path_, path_ + ".damaged");
    // A bad entry may turn up after good ones were taken in, so both lists are emptied again.
    points_.clear();
    names_.clear();
  };
  auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxFileSize) return setAside("too large or unreadable");
  // With exceptions off, a syntax error gives a discarded value instead of a throw.
  json doc = json::parse(platform::ReadWholeFile(path_).value_or(""), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return setAside("not a JSON object");
  auto names = doc.find("names");
  auto points = doc.find("points");
  if (names == doc.end() || !names->is_array() || names->size() > kMaxAdapters || points == doc.end() ||
      !points->is_array()) {
    return setAside("no names or points");
  }
  for (const auto& name : *names) {
    if (!name.is_string()) return setAside("a name is not text");
    names_.push_back(name.get<std::string>());
  }
  const std::int64_t newest = seconds(now);
  const std::int64_t oldest = newest - kSpan.count();
  std::int64_t previous = INT64_MIN;
  for (const auto& item : *points) {
    HistoryPoint point;
    if (!readPoint(item, point)) return setAside("a point is malformed");
    // Points from the future (a clock set back) or out of order are dropped.
    if (point.time < oldest || point.time > newest || point.time <= previous) continue;
    // Only kept points move this mark, so a dropped future point does not make the valid ones
    // after it look late.
    previous = point.time;
    points_.push_back(std::move(point));
  }
}

util::Status History::Add(HistoryPoint point, const std::vector<std::string>& names) {
  base::MutexLock lock(mu_);
  if (point.adapters.size() > kMaxAdapters) point.adapters.resize(kMaxAdapters);
  // The names are replaced as a whole and then label the older points too.
  names_.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), kMaxAdapters)));
  // A clock set back leaves later points behind; they would draw backwards.
  while (!points_.empty() && points_.back().time >= point.time) points_.pop_back();
  points_.push_back(std::move(point));
  // The span is measured back from the new point, not from the clock. A point exactly 24 hours
  // older leaves, so one a minute makes 1440; the new point itself always stays.
  const std::int64_t oldest = points_.back().time - kSpan.count();
  while (!points_.empty() && points_.front().time <= oldest) points_.pop_front();
  // If writing fails the point stays in memory, and the next Add writes it again.
  return save();
}

util::Status History::save() {
  json points = json::array();
  for (const auto& p : points_) points.push_back(json::array({p.time, p.total, p.adapters}));
  json doc = {{"names", names_}, {"points", std::move(points)}};
  // Names that are not valid UTF-8 get replacement characters; the default handler would throw.
  return platform::WriteFileAtomically(path_, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), false);
}

json History::ToJson() const {
  base::MutexLock lock(mu_);
  json points = json::array();
  for (const auto& p : points_) points.push_back(json::array({p.time, p.total, p.adapters}));
  return {{"names", names_}, {"points", std::move(points)}};
}

std::size_t History::Size() const {
  base::MutexLock lock(mu_);
  return points_.size();
}

}  // namespace telemetry
