/*
 * Turns the console text of miner programs into numbers, keeps what they reported, and rewrites
 * the configuration templates they generate. A rate line is cut apart by ReadIndexedRate and
 * scaled by ReadRate; RatesAndShares holds such rates and the share counts behind one mutex, so
 * that one thread can feed it while another reads. It has no timer: old rates are dropped when a
 * rate is noted or the figures are read. For configuration, GenerationRun has the program write a
 * template, and CopyTemplate then passes it through ForEachLine into the target file.
 */
#include "miners/adapter_output.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

#include "logging/log.h"
#include "miners/miners.h"
#include "platform/platform.h"

namespace miners::adapter {
namespace {

// bufio-style line limit of the programs' templates.
constexpr std::size_t kMaxTemplateLine = 64 * 1024;

// Unlike the <cctype> functions, these do not depend on the locale and accept negative char
// values, as bytes of UTF-8 text can be.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Ordinary decimal text: [+-] digits [. digits] [e [+-] digits], with at
// least one digit before the exponent. Rejects "inf", "nan" and hex forms,
// which std::from_chars would otherwise take.
bool isDecimalNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  std::size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) i++, digits++;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && isDigit(s[i])) i++, digits++;
  }
  // "5." and ".5" pass, while "." and "e5" stop here for want of a digit.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    std::size_t exponent = 0;
    while (i < s.size() && isDigit(s[i])) i++, exponent++;
    if (exponent == 0) return false;
  }
  return i == s.size();
}

util::Result<double> parseNumber(std::string_view s) {
  if (!isDecimalNumber(s)) return util::Fail("parsing \"" + std::string(s) + "\": invalid syntax");
  // std::from_chars does not accept a leading "+". Reading s[0] is fine because the check above
  // guarantees at least one digit.
  std::string_view digits = s[0] == '+' ? s.substr(1) : s;
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return util::Fail("parsing \"" + std::string(s) + "\": value out of range");
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return util::Fail("parsing \"" + std::string(s) + "\": invalid syntax");
  }
  return value;
}

// Truncation toward zero that stays defined for rates no unsigned value holds.
std::uint64_t toRate(double v) {
  // Written as a negation so that NaN also gives 0, along with negative rates.
  if (!(v > 0)) return 0;
  // The literal is 2^64, the first double too large for the type; converting it or anything above
  // would be undefined behaviour.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

util::Error openError(const std::string& path) {
  // Read before the strings are built, as that could change errno. Callers set errno to 0 before
  // opening, so 0 here means that the open gave no reason.
  int err = errno;
  return util::Error{"open " + path + ": " + (err != 0 ? std::strerror(err) : "cannot be opened")};
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> ParseInteger(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    // Without this check "+-5" would be read as -5, since std::from_chars accepts a minus sign
    // itself.
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Requiring the whole text to be consumed refuses "5x"; empty text already fails in
  // std::from_chars.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

int DigitOrZero(char c) { return isDigit(c) ? c - '0' : 0; }

// Scales before truncating, so decimals survive: "1.2345" with 'k' becomes 1234.5 and then 1234.
// An unreadable number yields 0 and cannot be told from a real zero by the caller.
std::uint64_t ReadRate(std::string_view number, char unit) {
  double value = 0;
  if (auto parsed = parseNumber(number)) {
    value = *parsed;
  } else {
    logging::Errorf("Error parsing hashrate: %s\n", parsed.error().text);
  }
  switch (unit) {
    case 'k':
    case 'K':
      value *= 1000;
      break;
    case 'm':
    case 'M':
      value *= 1000;
      value *= 1000;
      break;
    case 'g':
    case 'G':
      value *= 1000;
      value *= 1000;
      value *= 1000;
      break;
    default:
      break;
  }
  return toRate(value);
}

std::uint64_t SumRates(const RateTable& rates) {
  std::uint64_t sum = 0;
  for (const auto& [index, rate] : rates) sum += rate;
  return sum;
}

// From "accepted: 7/9 (77%)" the part before the slash gives 7, the digits after it give 9, and
// the result is 7 accepted and 2 rejected.
std::optional<std::pair<std::uint64_t, std::uint64_t>> ReadAcceptedOfTotal(std::string_view line) {
  constexpr std::string_view kMarker = "accepted: ";
  std::size_t at = line.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kMarker.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::size_t end = slash + 1;
  while (end < rest.size() && isDigit(rest[end])) end++;
  auto accepted = ParseInteger(rest.substr(0, slash));
  auto total = ParseInteger(rest.substr(slash + 1, end - slash - 1));
  // A total below the accepted count would make the difference negative, and the cast would turn
  // that into a huge rejected count.
  if (!accepted || !total || *accepted < 0 || *total < *accepted) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(static_cast<std::uint64_t>(*accepted),
                                                 static_cast<std::uint64_t>(*total - *accepted));
}

std::vector<telemetry::DeviceFigures> DevicesOf(const RateTable& rates, bool cuda) {
  std::vector<telemetry::DeviceFigures> devices;
  for (const auto& [index, rate] : rates) {
    telemetry::DeviceFigures d;
    d.index = index;
    d.cuda = cuda;
    d.hashRate = rate;
    devices.push_back(d);
  }
  // The table is unordered, so without sorting the devices could change places between readings.
  std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return devices;
}

void RatesAndShares::NoteShares(std::string_view line) {
  auto shares = ReadAcceptedOfTotal(line);
  if (!shares) return;
  // Both counts change under one lock, so a reader never pairs values from two lines. They replace
  // the earlier ones because the program prints running totals.
  base::MutexLock lock(mutex_);
  accepted_ = shares->first;
  rejected_ = shares->second;
}

void RatesAndShares::NoteListedDevices(std::size_t devices) {
  base::MutexLock lock(mutex_);
  listed_ = devices;
  // With 2 devices listed, indices 0 and 1 stay while -1 and 2 go.
  std::erase_if(rates_, [&](const auto& entry) { return entry.first < 0 || static_cast<std::size_t>(entry.first) >= devices; });
  // Keeps both tables on the same keys, as ageLocked() finds the rates to drop through renewed_.
  std::erase_if(renewed_, [&](const auto& entry) HRM_REQUIRES(mutex_) { return !rates_.contains(entry.first); });
}

void RatesAndShares::NoteRate(std::int64_t device, std::uint64_t rate) {
  base::MutexLock lock(mutex_);
  // Counted before the checks below, so reports of unlisted or surplus devices count too.
  rateReports_++;
  if (listed_ && (device < 0 || static_cast<std::size_t>(device) >= *listed_)) return;
  // Ageing comes before the size check so that an expired device frees its place for a new one. A
  // device already in a full table can still renew its rate.
  ageLocked();
  if (!rates_.contains(device) && rates_.size() >= kMaxDevices) return;
  rates_[device] = rate;
  renewed_[device] = now_();
}

void RatesAndShares::ageLocked() {
  const Clock::time_point now = now_();
  for (auto it = renewed_.begin(); it != renewed_.end();) {
    // A rate exactly two minutes old is dropped. The rate and its time go together, and erase()
    // supplies the next iterator because the erased one is no longer valid.
    if (now - it->second < kRateLife) {
      ++it;
      continue;
    }
    rates_.erase(it->first);
    it = renewed_.erase(it);
  }
}

std::uint64_t RatesAndShares::Sum() {
  base::MutexLock lock(mutex_);
  ageLocked();
  return SumRates(rates_);
}

RateTable RatesAndShares::Rates() {
  base::MutexLock lock(mutex_);
  ageLocked();
  // Returns a copy, which the caller can use after the lock is released.
  return rates_;
}

// Takes everything under one lock, so rates, shares and report count belong to the same moment.
// The devices are all marked as not CUDA.
telemetry::MinerFigures RatesAndShares::Figures() {
  base::MutexLock lock(mutex_);
  ageLocked();
  telemetry::MinerFigures f;
  f.devices = DevicesOf(rates_, false);
  f.accepted = accepted_;
  f.rejected = rejected_;
  f.rateReports = rateReports_;
  return f;
}

// In "GPU #0: X, 25.50 MH/s" with indexStart 5, the index is "0", the number runs from position 11
// up to 16 as "25.50", and the unit at 17 is 'M', giving device 0 and 25500000.
std::optional<std::pair<std::int64_t, std::uint64_t>> ReadIndexedRate(std::string_view line,
                                                                      std::size_t indexStart) {
  if (!line.ends_with("H/s")) return std::nullopt;
  const std::size_t colon = line.find(':', indexStart);
  if (colon == std::string_view::npos) return std::nullopt;
  auto index = ParseInteger(line.substr(indexStart, colon - indexStart));
  if (!index) return std::nullopt;
  // Searches from the end, so a ", " earlier in the line, such as in a device name, does no harm.
  const std::size_t comma = line.rfind(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  const std::size_t numberStart = comma + 2;
  // The length is tested first because size() - 5 would wrap around on a shorter line.
  if (line.size() < 5 || numberStart > line.size() - 5) return std::nullopt;
  const std::size_t numberEnd = line.size() - 5;
  return std::pair{*index, ReadRate(line.substr(numberStart, numberEnd - numberStart), line[line.size() - 4])};
}

util::Status GenerationRun(BinaryRunner& runner, const std::string& flag, const std::string& file,
                           const std::string& programName) {
  std::error_code ignored;
  // With the old file gone, a program that exits with 0 but writes nothing cannot have an earlier
  // template taken for its new one. The error is ignored because often there is no file to delete.
  std::filesystem::remove(platform::PathFromUtf8(runner.DataPath(file)), ignored);
  auto status = runner.RunToExit({flag, runner.ArgumentPath(file)});
  // A program that could not be run keeps its own error; only one that ran and failed gets the
  // message below.
  if (!status) return std::unexpected(status.error());
  if (*status != 0) {
    const logging::Value values[] = {programName, *status};
    return util::Fail(logging::Format("Was unable to configure %s. Exit code %d", values));
  }
  return util::Ok();
}

// Lines are gathered in `text` across reads, so one cut by the buffer's end is joined again, even
// when "\r" and "\n" fall into different reads. The view given to `line` is valid only during the
// call.
util::Status ForEachLine(const std::string& path, const std::function<void(std::string_view)>& line) {
  errno = 0;
  std::unique_ptr<std::FILE, decltype(&std::fclose)> in(platform::OpenStdioFile(path, "rb"), &std::fclose);
  if (!in) {
    util::Error error = openError(path);
    logging::Error(error);
    return std::unexpected(error);
  }
  // Lines as std::getline gives them: a last line without "\n" counts, an
  // empty end does not.
  std::string text;
  bool pending = false;
  char buffer[16 * 1024];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) {
    for (std::string_view rest(buffer, n); !rest.empty();) {
      const std::size_t end = rest.find('\n');
      text.append(rest.substr(0, end));
      // Tells an unfinished last line from the empty end after a final "\n", which must not
      // produce another call.
      pending = true;
      // Too long even without a "\r" at its end: no need to read the rest.
      if (text.size() > kMaxTemplateLine) return util::Fail(path + ": line of 64 KiB or more");
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
      if (!text.empty() && text.back() == '\r') text.pop_back();
      // A text of exactly 65536 bytes passes the earlier check since its last byte may be "\r";
      // without one it is refused here.
      if (text.size() >= kMaxTemplateLine) return util::Fail(path + ": line of 64 KiB or more");
      line(text);
      text.clear();
      pending = false;
    }
  }
  // fread returns 0 both at the end and on an error. After an error the unfinished line is not
  // handed on.
  if (std::ferror(in.get())) return util::Fail("read " + path + ": " + std::strerror(errno));
  if (pending) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.size() >= kMaxTemplateLine) return util::Fail(path + ": line of 64 KiB or more");
    line(text);
  }
  return util::Ok();
}

// No line end is added to what `copyLine` returns, so it must supply its own "\n"; an empty result
// leaves the line out.
util::Status CopyTemplate(const std::string& templatePath, const std::string& targetPath,
                          const std::function<std::string(std::string_view)>& copyLine) {
  // Probe the template first so that a missing one leaves the old
  // configuration in place.
  errno = 0;
  if (std::FILE* probe = platform::OpenStdioFile(templatePath, "rb")) {
    std::fclose(probe);
  } else {
    util::Error error = openError(templatePath);
    logging::Error(error);
    return std::unexpected(error);
  }
  std::error_code ignored;
  std::filesystem::remove(platform::PathFromUtf8(targetPath), ignored);
  errno = 0;
  std::unique_ptr<std::FILE, decltype(&std::fclose)> out(platform::OpenStdioFile(targetPath, "wb"), &std::fclose);
  if (!out) return std::unexpected(openError(targetPath));
  bool written = true;
  auto read = ForEachLine(templatePath, [&](std::string_view line) {
    const std::string copied = copyLine(line);
    // Once a write has failed nothing more is written, though the template is still read to its
    // end.
    if (written && std::fwrite(copied.data(), 1, copied.size(), out.get()) != copied.size()) written = false;
  });
  // Closed by hand because fclose flushes the last buffered data and may only then report a failed
  // write, a result the smart pointer's deleter would discard.
  if (std::fclose(out.release()) != 0) written = false;
  if (!read) return read;
  if (!written) return util::Fail("write " + targetPath + ": " + std::strerror(errno));
  return util::Ok();
}

}  // namespace miners::adapter
