#pragma once

// The process-wide logger. Messages go to standard error until SetLogFile,
// then to the file (and to standard output too when the process has one).

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.h"

namespace logging {

// Raw bytes, printed by "%x" as two lower-case hexadecimal digits each.
struct Bytes {
  std::vector<std::uint8_t> data;
};

// One argument of a log message in its natural form.
class Value {
 public:
  using List = std::vector<Value>;
  using Storage = std::variant<std::string, std::int64_t, std::uint64_t, double, bool,
                               base::Error, std::chrono::nanoseconds, Bytes, List>;

  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v ? v : "")) {}
  Value(bool v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  Value(base::Error v) : v_(std::move(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(List v) : v_(std::move(v)) {}
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T v) {
    if constexpr (std::is_signed_v<T>) v_ = static_cast<std::int64_t>(v);
    else v_ = static_cast<std::uint64_t>(v);
  }
  template <typename T>
  Value(const std::vector<T>& items) {
    List list;
    for (const auto& item : items) list.emplace_back(item);
    v_ = std::move(list);
  }

  const Storage& storage() const { return v_; }
  bool IsText() const { return std::holds_alternative<std::string>(v_); }

 private:
  Storage v_;
};

// Formats with the printf-like language of the log: %s %d %f (with flags,
// width and precision) %t %b %x %q %v and %%.
std::string Format(std::string_view format, std::span<const Value> values);
// The values in their natural form, a space only between two non-text values.
std::string Concat(std::span<const Value> values);

void SetLogLevel(int level);
int LogLevel();
// The highest rank that also reaches standard output once the file is set
// (2, information, unless changed); the file takes every entry the level lets
// through.
void SetConsoleLevel(int level);

// Makes the open file descriptor the log file (the caller keeps ownership and
// closes it with CloseLogFile). Probes standard output with one line feed.
void SetLogFile(int fd);
// Keeps the file set by SetLogFile, which is the one at `path`, below
// `maxBytes`: an entry that would take it past that first moves it to
// "<path>.1" (the older ones to ".2" up to ".<keep>", the oldest dropped) and
// goes to a new file at `path`. Every entry stays whole in one file.
void RotateLogFile(const std::string& path, std::uint64_t maxBytes, int keep);
// Stops writing to the file set by SetLogFile and closes it.
void CloseLogFile();

// Writes one entry at `rank` with `tag` (empty: no tag). Used by the helpers below.
void Write(int rank, std::string_view message);

namespace detail {
void Formatted(int rank, const char* tag, std::string_view format, std::span<const Value> values);
void Plain(int rank, const char* tag, std::span<const Value> values);
}  // namespace detail

template <typename... A>
void Errorf(std::string_view format, const A&... a) {
  const Value values[] = {Value(a)..., Value("")};
  detail::Formatted(0, "ERROR", format, std::span(values, sizeof...(A)));
}
template <typename... A>
void Warnf(std::string_view format, const A&... a) {
  const Value values[] = {Value(a)..., Value("")};
  detail::Formatted(1, "WARN", format, std::span(values, sizeof...(A)));
}
template <typename... A>
void Infof(std::string_view format, const A&... a) {
  const Value values[] = {Value(a)..., Value("")};
  detail::Formatted(2, "INFO", format, std::span(values, sizeof...(A)));
}
template <typename... A>
void Debugf(std::string_view format, const A&... a) {
  const Value values[] = {Value(a)..., Value("")};
  detail::Formatted(3, "DEBUG", format, std::span(values, sizeof...(A)));
}
template <typename... A>
void Error(const A&... a) {
  const Value values[] = {Value(a)..., Value("")};
  detail::Plain(0, "ERROR", std::span(values, sizeof...(A)));
}
template <typename... A>
void Warn(const A&... a) {
  const Value values[] = {Value(a)..., Value("")};
  detail::Plain(1, "WARN", std::span(values, sizeof...(A)));
}
template <typename... A>
void Debug(const A&... a) {
  const Value values[] = {Value(a)..., Value("")};
  detail::Plain(3, "DEBUG", std::span(values, sizeof...(A)));
}
// Always written, without level tag.
template <typename... A>
void Printf(std::string_view format, const A&... a) {
  const Value values[] = {Value(a)..., Value("")};
  detail::Formatted(-1, nullptr, format, std::span(values, sizeof...(A)));
}

// Runs one pass of a background loop. An exception the pass lets out is
// logged as an error of `loop` and goes no further, so the loop goes on with
// its next pass instead of ending the program. False when the pass threw.
bool LoggedPass(std::string_view loop, const std::function<void()>& pass);

}  // namespace logging
