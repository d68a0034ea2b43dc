#include "kvstore/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "logging/log.h"
#include "platform/platform.h"

namespace kvstore {
namespace {

using Clock = std::chrono::system_clock;

std::string errnoText(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// How reading a record can end.
enum class Outcome { kRecord, kEnd, kInvalid, kUnexpectedEof, kEof, kNumber };

struct Parsed {
  Outcome outcome;
  std::vector<std::string> elements;
  std::string numberError;  // for kNumber
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::size_t Offset() const { return pos_; }

  // Parses "*<count>\r\n" followed by that many elements of the form "$<length>\r\n<bytes>\r\n".
  // After a failure pos_ may stand inside the record, so the caller has to note Offset() before
  // the call. A count of 0 gives a record without elements, which load skips.
  Parsed Next() {
    if (pos_ == data_.size()) return {Outcome::kEnd, {}, {}};
    if (data_[pos_] != '*') return {Outcome::kInvalid, {}, {}};
    std::uint64_t count = 0;
    Outcome o = readNumber(pos_ + 1, count, Outcome::kUnexpectedEof);
    if (o != Outcome::kRecord) return {o, {}, {}};
    Parsed p{Outcome::kRecord, {}, {}};
    for (std::uint64_t i = 0; i < count; i++) {
      if (pos_ == data_.size()) return {Outcome::kEof, {}, {}};
      if (data_[pos_] != '$') return {Outcome::kInvalid, {}, {}};
      std::uint64_t length = 0;
      o = readNumber(pos_ + 1, length, Outcome::kEof);
      if (o != Outcome::kRecord) return {o, {}, {}};
      std::size_t left = data_.size() - pos_;
      if (left == 0) return {Outcome::kEof, {}, {}};
      // Comparing length with left first keeps the unsigned subtraction from wrapping. With
      // "abc\r" remaining and a length of 3, left is 4 and 4 - 3 is below 2: the closing line
      // break is cut off.
      if (length > left || left - length < 2) return {Outcome::kUnexpectedEof, {}, {}};
      if (data_[pos_ + length] != '\r' || data_[pos_ + length + 1] != '\n') return {Outcome::kInvalid, {}, {}};
      p.elements.emplace_back(data_.substr(pos_, length));
      pos_ += length + 2;
    }
    return p;
  }

 private:
  // Reads decimal digits from `at` up to "\r\n"; `eof` is the outcome when the
  // file ends inside the line.
  Outcome readNumber(std::size_t at, std::uint64_t& value, Outcome eof) {
    std::size_t i = at;
    while (i < data_.size() && data_[i] >= '0' && data_[i] <= '9') i++;
    // Digits that run to the end, with or without a lone carriage return, may be the start of a
    // good line and are told apart from wrong bytes. This also makes data_[i + 1] below a valid
    // index.
    if (i == data_.size() || (data_[i] == '\r' && i + 1 == data_.size())) return eof;
    if (i == at || data_[i] != '\r' || data_[i + 1] != '\n') return Outcome::kInvalid;
    auto [ptr, ec] = std::from_chars(data_.data() + at, data_.data() + i, value);
    if (ec != std::errc()) return Outcome::kInvalid;
    pos_ = i + 2;
    return Outcome::kRecord;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
};

// Go's strconv.Atoi wording, the error the store has always reported.
std::optional<std::string> parseSeconds(const std::string& text, std::int64_t& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Text left over after the digits, as in "12x", is a syntax error. A number that is too large is
  // still consumed whole by from_chars, so it gets past this test to the range error below.
  if (text.empty() || ptr != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return "strconv.Atoi: parsing \"" + text + "\": invalid syntax";
  }
  if (ec == std::errc::result_out_of_range) return "strconv.Atoi: parsing \"" + text + "\": value out of range";
  return std::nullopt;
}

// Lifetimes are held to a century: the clock counts nanoseconds in 64 bits,
// so a count of seconds from an old or damaged file could not be added to it.
constexpr std::chrono::seconds kLongestLifetime{100LL * 366 * 24 * 3600};

Clock::time_point expiryAfter(Clock::time_point now, std::chrono::seconds left) {
  // The longest lifetime, 3,162,240,000 seconds, is about 3.2e18 nanoseconds; the present time is
  // under 2e18, and the sum stays below the 64-bit limit of about 9.2e18. A negative lifetime
  // becomes 0, so the result is not before now.
  return now + std::clamp(left, std::chrono::seconds(0), kLongestLifetime);
}

struct LoadResult {
  std::string error;         // empty: loaded
  bool torn = false;         // the file ends inside its last record
  std::size_t goodSize = 0;  // end of the last complete record
};

// Replays the records in order, so a later one overrides an earlier one for the same key. On an
// error `out` keeps what came before it: Open goes on with that part when only the tail is torn
// and gives the store up otherwise.
template <typename Map, typename Entry>
LoadResult load(std::string_view data, Clock::time_point modified, Map& out) {
  Reader reader(data);
  Clock::time_point now = Clock::now();
  // A file modified "in the future" (a clock set back) has no age.
  auto elapsed = std::max(std::chrono::duration_cast<std::chrono::seconds>(now - modified), std::chrono::seconds(0));
  while (true) {
    std::size_t start = reader.Offset();
    Parsed p = reader.Next();
    switch (p.outcome) {
      case Outcome::kEnd: return {"", false, start};
      case Outcome::kInvalid: return {"invalid database", false, start};
      case Outcome::kUnexpectedEof: return {"unexpected EOF", true, start};
      case Outcome::kEof: return {"EOF", true, start};
      case Outcome::kNumber: return {p.numberError, false, start};
      case Outcome::kRecord: break;
    }
    auto& e = p.elements;
    if (e.empty()) continue;
    if (equalsIgnoreCase(e[0], "set")) {
      if (e.size() == 3) {
        out[e[1]] = Entry{e[2], std::nullopt};
      } else if (e.size() == 5) {
        if (!equalsIgnoreCase(e[3], "ex")) return {"invalid database", false, start};
        std::int64_t seconds = 0;
        if (auto err = parseSeconds(e[4], seconds)) return {*err, false, start};
        // Lifetimes are counted from the file's last modification. With "ex 100" and a file
        // modified 40 seconds ago, 60 seconds are left; at an age of 100 or more the key goes,
        // along with any older value it had.
        if (seconds <= elapsed.count()) {
          out.erase(e[1]);  // expired while the program was not running
        } else {
          out[e[1]] = Entry{e[2], expiryAfter(now, std::chrono::seconds(seconds - elapsed.count()))};
        }
      } else {
        return {"invalid database", false, start};
      }
    } else if (equalsIgnoreCase(e[0], "del")) {
      if (e.size() != 2) return {"invalid database", false, start};
      out.erase(e[1]);
    } else if (equalsIgnoreCase(e[0], "flushdb")) {
      out.clear();
    } else {
      return {"invalid database", false, start};
    }
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Stores the remaining whole seconds, not a point in time, which is how load reads them. Rounding
// up turns 1.2 seconds into 2, and the floor of 1 covers an entry that runs out just as it is
// written.
std::string setRecord(const std::string& key, const std::string& value,
                      std::optional<Clock::time_point> expires, Clock::time_point now) {
  if (!expires) return EncodeRecord({"set", key, value});
  auto left = std::chrono::ceil<std::chrono::seconds>(*expires - now).count();
  if (left < 1) left = 1;
  return EncodeRecord({"set", key, value, "ex", std::to_string(left)});
}

std::string asideName(const std::string& path) {
  std::string aside = path + ".damaged";
  std::error_code ec;
  if (std::filesystem::exists(platform::PathFromUtf8(aside), ec)) aside += "-" + std::to_string(std::time(nullptr));
  return aside;
}

}  // namespace

// {"del", "ab"} becomes "*2\r\n$3\r\ndel\r\n$2\r\nab\r\n". Lengths count bytes, so keys and values
// may themselves hold line breaks.
std::string EncodeRecord(std::initializer_list<std::string_view> elements) {
  std::string out = "*" + std::to_string(elements.size()) + "\r\n";
  for (auto e : elements) {
    out += "$" + std::to_string(e.size()) + "\r\n";
    out.append(e);
    out += "\r\n";
  }
  return out;
}

// ---- Tx ----------------------------------------------------------------------

std::optional<std::string> Tx::Get(const std::string& key) const {
  // The transaction sees its own changes first; a key it deleted is found here with no value and
  // so does not fall through to the store. store_.data_ is read without a lock because Update
  // already holds rw_.
  if (auto it = changes_.find(key); it != changes_.end()) return it->second.value;
  if (flushed_) return std::nullopt;
  auto it = store_.data_.find(key);
  if (it == store_.data_.end() || !store_.liveLocked(it->second, Clock::now())) return std::nullopt;
  return it->second.value;
}

void Tx::Set(const std::string& key, std::string value) {
  // The last write of a key decides: a plain set after an expiring one lives on.
  changes_[key] = Change{std::move(value)};
  expiries_.erase(key);
}

void Tx::SetWithExpiry(const std::string& key, std::string value, std::chrono::seconds ttl) {
  // Expiring values are written straight through: the expiry belongs to the entry.
  changes_[key] = Change{std::move(value)};
  // Update pairs this with the value under the same key. A ttl of 0 or less ends now, which
  // liveLocked already treats as expired.
  expiries_[key] = expiryAfter(Clock::now(), ttl);
}

void Tx::Delete(const std::string& key) {
  // An empty change rather than an erase: the entry must hide the stored value from Get and make
  // Update write a del record.
  changes_[key] = Change{std::nullopt};
  expiries_.erase(key);
}

// Earlier changes are dropped since the flush would undo them; later ones still count, because
// Update writes flushdb ahead of the other records.
void Tx::DeleteAll() {
  flushed_ = true;
  changes_.clear();
  expiries_.clear();
}

// ---- Store -------------------------------------------------------------------

Store::Store(std::string path, int fd, Options options)
    : path_(std::move(path)), options_(options), fd_(fd) {}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path, Options options) {
  // The store holds the wallet's records and the metrics token: its owner's
  // alone, a file left readable by an older version too.
  int fd = platform::OpenFile(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return base::Fail(errnoText("open", path));
  platform::KeepFileOwnerOnly(fd);
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    auto err = errnoText("stat", path);
    ::close(fd);
    return base::Fail(err);
  }
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, static_cast<unsigned>(data.size() - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != data.size()) {
    auto err = errnoText("read", path);
    ::close(fd);
    return base::Fail(err);
  }
  auto modified = Clock::time_point(std::chrono::seconds(st.st_mtime));

  std::unique_ptr<Store> store(new Store(path, fd, options));
  LoadResult r = load<decltype(store->data_), Entry>(data, modified, store->data_);
  if (!r.error.empty() && r.torn) {
    // A crash in the middle of an append: the records before it are whole.
    // The cut bytes are kept beside the store, in case a damaged length
    // rather than a crash made them look torn.
    std::string tornPath = path + ".torn";
    int tornFd = platform::OpenFile(tornPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool kept = tornFd >= 0 && writeAll(tornFd, std::string_view(data).substr(r.goodSize));
    if (tornFd >= 0) ::close(tornFd);
    if (!kept) {
      ::close(fd);
      store->fd_ = -1;
      return base::Fail(errnoText("write", tornPath));
    }
    if (::ftruncate(fd, static_cast<off_t>(r.goodSize)) != 0) {
      auto err = errnoText("truncate", path);
      ::close(fd);
      store->fd_ = -1;
      return base::Fail(err);
    }
    logging::Warnf("%s ends inside its last record (%s): cut off the last %d bytes, kept in %s\n", path, r.error,
                   data.size() - r.goodSize, tornPath);
    data.resize(r.goodSize);
  } else if (!r.error.empty()) {
    ::close(fd);
    store->fd_ = -1;
    std::string aside = asideName(path);
    if (auto moved = platform::RenameOver(path, aside)) {
      logging::Errorf("%s is damaged (%s); moved it to %s, the next start begins with an empty store\n", path,
                      r.error, aside);
    } else {
      logging::Errorf("%s is damaged (%s) and could not be moved aside: %s\n", path, r.error, moved.error().text);
    }
    return base::Fail(r.error);
  }
  store->size_ = data.size();
  store->baseSize_ = data.size();
  if (options.maintenanceInterval.count() > 0) {
    store->maintenance_ = std::thread([s = store.get()] { s->maintenanceLoop(); });
  }
  return store;
}

Store::~Store() {
  {
    std::lock_guard<std::mutex> lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  // Joined before rw_ is taken: RunMaintenance needs that lock, so waiting for the thread while
  // holding it could block forever.
  if (maintenance_.joinable()) maintenance_.join();
  std::unique_lock<std::shared_mutex> lock(rw_);
  if (fd_ >= 0) {
    if (dirty_) platform::SyncFile(fd_);
    ::close(fd_);
  }
}

bool Store::liveLocked(const Entry& e, Clock::time_point now) const { return !e.expires || *e.expires > now; }

std::optional<std::string> Store::Get(const std::string& key) const {
  std::shared_lock<std::shared_mutex> lock(rw_);
  auto it = data_.find(key);
  // An expired entry is hidden here but left in the map, since erasing needs the exclusive lock;
  // RunMaintenance removes it.
  if (it == data_.end() || !liveLocked(it->second, Clock::now())) return std::nullopt;
  return it->second.value;
}

base::Status Store::appendLocked(const std::string& records) {
  if (records.empty()) return base::Ok();
  if (fd_ < 0) return base::Fail("write " + path_ + ": the file could not be opened again");
  if (::lseek(fd_, 0, SEEK_END) < 0) return base::Fail(errnoText("seek", path_));
  if (!writeAll(fd_, records)) {
    std::string err = errnoText("write", path_);
    // A short write would leave a torn record: cut the file back.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
      logging::Errorf("truncate %s after a failed write: %s\n", path_, std::strerror(errno));
    }
    return base::Fail(err);
  }
  size_ += records.size();
  dirty_ = true;
  return base::Ok();
}

base::Status Store::Update(const std::function<void(Tx&)>& fn) {
  std::unique_lock<std::shared_mutex> lock(rw_);
  Tx tx(*this);
  fn(tx);
  if (!tx.flushed_ && tx.changes_.empty()) return base::Ok();

  Clock::time_point now = Clock::now();
  std::string records;
  if (tx.flushed_) records += EncodeRecord({"flushdb"});
  for (const auto& [key, change] : tx.changes_) {
    if (change.value) {
      auto exp = tx.expiries_.find(key);
      records += setRecord(key, *change.value,
                           exp == tx.expiries_.end() ? std::nullopt : std::optional(exp->second), now);
    } else {
      records += EncodeRecord({"del", key});
    }
  }
  // The map changes only once the records are on disk, so a failed write
  // leaves nothing to undo.
  if (auto status = appendLocked(records); !status) return status;
  if (tx.flushed_) data_.clear();
  for (auto& [key, change] : tx.changes_) {
    if (change.value) {
      auto exp = tx.expiries_.find(key);
      data_[key] = Entry{std::move(*change.value),
                         exp == tx.expiries_.end() ? std::nullopt : std::optional(exp->second)};
    } else {
      data_.erase(key);
    }
  }
  return base::Ok();
}

std::uint64_t Store::FileSize() const {
  std::shared_lock<std::shared_mutex> lock(rw_);
  return size_;
}

void Store::RunMaintenance() {
  std::unique_lock<std::shared_mutex> lock(rw_);
  if (fd_ < 0) return;
  if (dirty_) {
    platform::SyncFile(fd_);  // a failed flush is retried with the next append
    dirty_ = false;
  }
  Clock::time_point now = Clock::now();
  std::string records;
  std::vector<std::string> expired;
  for (const auto& [key, entry] : data_) {
    if (!liveLocked(entry, now)) {
      records += EncodeRecord({"del", key});
      expired.push_back(key);
    }
  }
  // If the del records cannot be written the entries stay in the map, and the next run tries them
  // again.
  if (!expired.empty() && appendLocked(records)) {
    for (const auto& key : expired) data_.erase(key);
  }
  // baseSize_ is the size after loading or the last compaction: from 10 MB the file is rewritten
  // once it passes 20 MB, provided it is also above compactMinSize. For a store that began empty,
  // compactMinSize alone decides.
  if (size_ > options_.compactMinSize && size_ > 2 * baseSize_) {
    if (auto status = compactLocked(); !status) logging::Errorf("Compacting %s: %s\n", path_, status.error().text);
  }
}

base::Status Store::compactLocked() {
  std::string tmp = path_ + ".tmp";
  int fd = platform::OpenFile(tmp, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return base::Fail(errnoText("open", tmp));
  Clock::time_point now = Clock::now();
  std::string records;
  for (const auto& [key, entry] : data_) {
    if (liveLocked(entry, now)) records += setRecord(key, entry.value, entry.expires, now);
  }
  // The exclusive lock is held, so nothing was appended to the old file meanwhile.
  std::error_code ignored;
  bool written = writeAll(fd, records) && platform::SyncFile(fd);
  auto err = errnoText("write", tmp);
  written = ::close(fd) == 0 && written;
  if (!written) {
    std::filesystem::remove(platform::PathFromUtf8(tmp), ignored);
    return base::Fail(err);
  }
  // Windows replaces only files nobody holds open: close the store, put the
  // new file in its place and open that.
  ::close(fd_);
  auto replaced = platform::RenameOver(tmp, path_);
  if (!replaced) std::filesystem::remove(platform::PathFromUtf8(tmp), ignored);
  fd_ = platform::OpenFile(path_, O_RDWR);
  if (fd_ < 0) {
    // Appends fail from here on, each with this reason, and nothing is lost
    // that is not on disk.
    auto err = errnoText("open", path_);
    logging::Errorf("Reopening %s after compaction: %s\n", path_, err);
    return base::Fail(err);
  }
  if (!replaced) {
    // The old file is still the store, whole and open again.
    return replaced;
  }
  size_ = records.size();
  baseSize_ = records.size();
  dirty_ = false;
  return base::Ok();
}

void Store::maintenanceLoop() {
  std::unique_lock<std::mutex> lock(stopMu_);
  // wait_for returns false when the interval runs out and true once stopping_ is set. The lock is
  // dropped for the run so the destructor can set the flag meanwhile; the predicate is checked
  // before waiting, so a notification sent during the run is not missed.
  while (!stopCv_.wait_for(lock, options_.maintenanceInterval, [this] { return stopping_; })) {
    lock.unlock();
    RunMaintenance();
    lock.lock();
  }
}

}  // namespace kvstore
