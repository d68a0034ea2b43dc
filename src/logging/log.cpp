#include "logging/log.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace logging {
namespace {

std::atomic<int> gLevel{0};
// The console is for a person watching: the debug entries, which the file
// keeps, would bury what matters there.
std::atomic<int> gConsoleLevel{2};

struct Sink {
  std::mutex mu;
  int file = -1;              // guarded by mu
  bool microseconds = false;  // guarded by mu
  bool toStdout = false;      // guarded by mu
  // Rotation by size, when set: the file's path, its size so far, the size
  // at which it is moved aside and how many old files are kept.
  std::string path;            // guarded by mu
  std::uint64_t size = 0;      // guarded by mu
  std::uint64_t maxBytes = 0;  // guarded by mu
  int keep = 0;                // guarded by mu
};

Sink& sink() {
  static Sink* s = new Sink();  // never destroyed: threads may log during exit
  return *s;
}

// Repeats after partial writes and interrupted calls until everything is out. On false, part of
// the data may already have been written.
bool writeAll(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::uint64_t sizeOf(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// With mu held: what the file holds goes to "<path>.1", the older copies
// move one number up (the oldest is dropped), and the file starts again
// empty under its own name and descriptor, which the fault handler may hold.
void rotate(Sink& s) {
  namespace fs = std::filesystem;
  auto numbered = [&](int n) {
    const std::string text = n == 0 ? s.path : s.path + "." + std::to_string(n);
    return fs::path(std::u8string(text.begin(), text.end()));  // the path is UTF-8 text
  };
  std::error_code ec;
  fs::remove(numbered(s.keep), ec);
  for (int n = s.keep - 1; n >= 1; --n) {
    if (fs::exists(numbered(n), ec)) fs::rename(numbered(n), numbered(n + 1), ec);
  }
  // A copy that failed leaves the file whole, to grow on until the next try
  // a full size later.
  if (fs::copy_file(numbered(0), numbered(1), fs::copy_options::overwrite_existing, ec) && !ec) {
    (void)::ftruncate(s.file, 0);
  }
  s.size = sizeOf(s.file) >= s.maxBytes ? 0 : sizeOf(s.file);
}

std::string prefix(bool microseconds) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  const std::time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &local);
  char buf[64];
  if (microseconds) {
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long>(tv.tv_usec));
  } else {
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  }
  return buf;
}

// Durations print as the currency's original tooling did: "1.5s", "250ms",
// "1m30s", "0s".
std::string formatFraction(std::uint64_t v, int prec, bool& printed) {
  std::string out;
  printed = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    // Digits come out from the right, and zeros are skipped until the first other digit. For v =
    // 1500 and prec = 3 the digits are 0, 0, 5, leaving v = 1, so the result is "1.5"; for 2000 it
    // is "2" without a point.
    printed = printed || digit != 0;
    if (printed) out.insert(out.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (printed) out.insert(out.begin(), '.');
  return std::to_string(v) + out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool negative = ns < 0;
  // The smallest 64-bit value has no positive counterpart, so one is added before the negation and
  // again afterwards in unsigned arithmetic.
  std::uint64_t u = negative ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  bool printed = false;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) out = std::to_string(u) + "ns";
    else if (u < 1000000ULL) out = formatFraction(u, 3, printed) + "\xC2\xB5s";
    else out = formatFraction(u, 6, printed) + "ms";
  } else {
    std::uint64_t secsTotal = u / 1000000000ULL;
    std::uint64_t frac = u % 1000000000ULL;
    // Seconds within the minute and the nanoseconds are joined so that one call prints both. For
    // 90.5 s this is 30500000000, giving "30.5s", and the minute put in front makes "1m30.5s".
    std::string secs = formatFraction(secsTotal % 60 * 1000000000ULL + frac, 9, printed) + "s";
    std::uint64_t minutes = secsTotal / 60;
    if (minutes > 0) {
      std::uint64_t hours = minutes / 60;
      secs = std::to_string(minutes % 60) + "m" + secs;
      // Smaller units stay even when zero, so one hour prints as "1h0m0s".
      if (hours > 0) secs = std::to_string(hours) + "h" + secs;
    }
    out = secs;
  }
  return negative ? "-" + out : out;
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  // The unsigned type keeps bytes from 0x80 up out of the control-character test below, so UTF-8
  // text passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; i++) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Declared ahead because lists may contain lists: natural and naturalList call each other.
std::string natural(const Value& value);

std::string naturalList(const Value::List& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); i++) {
    if (i > 0) out += ' ';
    out += natural(list[i]);
  }
  return out + "]";
}

std::string formatDouble(double v) {
  char buf[64];
  // At most six significant digits: 1234567 becomes "1.23457e+06".
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string natural(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<T, double>) return formatDouble(v);
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, base::Error>) return v.text;
        else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) return formatDuration(v);
        else if constexpr (std::is_same_v<T, Bytes>) return naturalList(Value::List(v.data.begin(), v.data.end()));
        else return naturalList(v);
      },
      value.storage());
}

// One verb with its flags, width and precision, applied to one value.
std::string applyVerb(const std::string& flags, char verb, const Value& value) {
  const auto& s = value.storage();
  char buf[512];
  auto printfWith = [&](const char* conv, auto arg) {
    std::string f = "%" + flags + conv;
    std::snprintf(buf, sizeof buf, f.c_str(), arg);
    return std::string(buf);
  };
  // Text of any length (a stack trace, a server's reply, a raw transaction)
  // is written whole: only a width or precision goes through printf.
  auto pad = [&](std::string text) {
    if (flags.empty()) return text;
    std::string f = "%" + flags + "s";
    int n = std::snprintf(nullptr, 0, f.c_str(), text.c_str());
    if (n <= 0) return std::string();
    std::string out(static_cast<std::size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, f.c_str(), text.c_str());
    return out;
  };
  switch (verb) {
    case 'd':
      if (auto* i = std::get_if<std::int64_t>(&s)) return printfWith(PRId64, *i);
      if (auto* u = std::get_if<std::uint64_t>(&s)) return printfWith(PRIu64, *u);
      break;
    case 'f':
    case 'e':
    case 'g': {
      const char conv[2] = {verb, 0};
      if (auto* d = std::get_if<double>(&s)) return printfWith(conv, *d);
      if (auto* i = std::get_if<std::int64_t>(&s)) return printfWith(conv, static_cast<double>(*i));
      if (auto* u = std::get_if<std::uint64_t>(&s)) return printfWith(conv, static_cast<double>(*u));
      break;
    }
    case 't':
    case 'b':
      if (auto* b = std::get_if<bool>(&s)) return pad(*b ? "true" : "false");
      break;
    case 'x':
      if (auto* b = std::get_if<Bytes>(&s)) return pad(hex(b->data.data(), b->data.size()));
      if (auto* t = std::get_if<std::string>(&s))
        return pad(hex(reinterpret_cast<const std::uint8_t*>(t->data()), t->size()));
      if (auto* i = std::get_if<std::int64_t>(&s)) return printfWith(PRIx64, *i);
      if (auto* u = std::get_if<std::uint64_t>(&s)) return printfWith(PRIx64, *u);
      break;
    case 'q':
      if (auto* t = std::get_if<std::string>(&s)) return pad(quote(*t));
      if (auto* e = std::get_if<base::Error>(&s)) return pad(quote(e->text));
      break;
    case 's':
    case 'v':
      return pad(natural(value));
  }
  return "%!" + std::string(1, verb) + "(" + natural(value) + ")";
}

}  // namespace

std::string Format(std::string_view format, std::span<const Value> values) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); i++) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    std::size_t j = i + 1;
    while (j < format.size() && std::string_view("-+ 0#").find(format[j]) != std::string_view::npos) j++;
    while (j < format.size() && (std::isdigit(static_cast<unsigned char>(format[j])) || format[j] == '.')) j++;
    // The format ended before a verb, as in "50%" or "%5".
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    // Everything between the percent sign and the verb: for "%-8.3f" this is "-8.3".
    std::string flags(format.substr(i + 1, j - i - 1));
    // Moves to the verb; the loop's own increment then steps past it.
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A missing argument leaves a visible mark and the rest of the format is still processed.
    // Surplus values are ignored.
    if (next >= values.size()) {
      out += "%!" + std::string(1, verb) + "(MISSING)";
      continue;
    }
    out += applyVerb(flags, verb, values[next++]);
  }
  return out;
}

std::string Concat(std::span<const Value> values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); i++) {
    // Text brings its own spacing, so "n=", 1, 2 gives "n=1 2".
    if (i > 0 && !values[i - 1].IsText() && !values[i].IsText()) out += ' ';
    out += natural(values[i]);
  }
  return out;
}

void SetLogLevel(int level) { gLevel.store(level, std::memory_order_relaxed); }
int LogLevel() { return gLevel.load(std::memory_order_relaxed); }

void SetConsoleLevel(int level) { gConsoleLevel.store(level, std::memory_order_relaxed); }

void SetLogFile(int fd) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  s.file = fd;
  s.size = sizeOf(fd);
  s.microseconds = true;
  // A windowed program usually has no standard output; one line feed tells.
  s.toStdout = ::write(STDOUT_FILENO, "\n", 1) == 1;
}

void RotateLogFile(const std::string& path, std::uint64_t maxBytes, int keep) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  s.path = path;
  s.maxBytes = maxBytes;
  s.keep = std::max(1, keep);
  s.size = sizeOf(s.file);
}

// The other sink settings stay, so later entries go to standard output if it still works and do
// not return to standard error.
void CloseLogFile() {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.file >= 0) ::close(s.file);
  s.file = -1;
}

void Write(int rank, std::string_view message) {
  if (rank > LogLevel()) return;
  Sink& s = sink();
  std::string entry;
  std::lock_guard<std::mutex> lock(s.mu);
  entry = prefix(s.microseconds);
  entry.append(message);
  if (entry.empty() || entry.back() != '\n') entry += '\n';
  if (!s.microseconds) {
    writeAll(STDERR_FILENO, entry);
    return;
  }
  // A console that went away (a closed SSH session, a vanished pipe) does
  // not come back: from then on the file alone, which must not lose a line.
  if (s.toStdout && rank <= gConsoleLevel.load(std::memory_order_relaxed) && !writeAll(STDOUT_FILENO, entry)) {
    s.toStdout = false;
  }
  if (s.file < 0) return;
  if (s.maxBytes > 0 && s.size > 0 && s.size + entry.size() > s.maxBytes) rotate(s);
  if (s.file >= 0 && writeAll(s.file, entry)) s.size += entry.size();
}

namespace detail {

void Formatted(int rank, const char* tag, std::string_view format, std::span<const Value> values) {
  if (rank > LogLevel()) return;
  std::string message;
  // A null tag, as Printf passes it, leaves the prefix out.
  if (tag != nullptr) message = std::string("[") + tag + "] ";
  message += Format(format, values);
  Write(rank, message);
}

void Plain(int rank, const char* tag, std::span<const Value> values) {
  if (rank > LogLevel()) return;
  std::vector<Value> all;
  all.reserve(values.size() + 1);
  // The tag goes in as a text value ahead of the others. It must not be null here, unlike in
  // Formatted.
  all.emplace_back(std::string("[") + tag + "]");
  all.insert(all.end(), values.begin(), values.end());
  Write(rank, Concat(all));
}

}  // namespace detail

bool LoggedPass(std::string_view loop, const std::function<void()>& pass) {
  try {
    pass();
    return true;
  } catch (const std::exception& e) {
    Errorf("%s: %s; going on", std::string(loop), std::string(e.what()));
  } catch (...) {
    Errorf("%s: an unknown exception; going on", std::string(loop));
  }
  return false;
}

}  // namespace logging
