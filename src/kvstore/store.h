#pragma once

// An embedded key-value store of text keys and values, kept in memory and
// persisted in an append-only file of records:
//
//   *<count>\r\n  then per element  $<length>\r\n<bytes>\r\n
//
// with the record kinds set (3 elements, or 5 with "ex" <seconds>), del and
// flushdb. Read-only transactions share a lock; a read-write transaction holds
// it alone and appends all its records in one write when it ends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/result.h"

namespace kvstore {

struct Options {
  // Rewrite the file when it is larger than this and has grown by more than
  // 100 percent since the last load or compaction.
  std::uint64_t compactMinSize = 32ull * 1024 * 1024;
  // How often the background task flushes, expires and compacts; zero: no
  // background task (tests drive RunMaintenance themselves).
  std::chrono::milliseconds maintenanceInterval{1000};
};

class Store;

// The view of a read-write transaction. Changes are visible to the
// transaction at once and to others when it has been written.
class Tx {
 public:
  std::optional<std::string> Get(const std::string& key) const;
  void Set(const std::string& key, std::string value);
  // The key lives for `ttl` from now.
  void SetWithExpiry(const std::string& key, std::string value, std::chrono::seconds ttl);
  void Delete(const std::string& key);
  void DeleteAll();

 private:
  friend class Store;
  explicit Tx(Store& store) : store_(store) {}
  Store& store_;
  struct Change {
    std::optional<std::string> value;  // nullopt: deleted
  };
  bool flushed_ = false;
  std::map<std::string, Change> changes_;
  std::map<std::string, std::chrono::system_clock::time_point> expiries_;
};

class Store {
 public:
  // Opens (creating it) and loads the file, which is kept its owner's alone
  // (mode 0600), through compactions too. A file
  // that ends inside its last record, as a crash during an append leaves it,
  // is cut back to its last complete record with a warning. Any other damage
  // fails with the load's error text, and the damaged file is moved aside
  // (to "<path>.damaged") so that the next open starts empty.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path, Options options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A read-only transaction fetching one key.
  std::optional<std::string> Get(const std::string& key) const;
  // Runs `fn` as one read-write transaction. If writing its records fails,
  // every change is undone and the write's error returned.
  base::Status Update(const std::function<void(Tx&)>& fn);

  // One pass of the background task: flush if anything was appended, remove
  // expired keys, compact if the file has grown enough.
  void RunMaintenance();

  std::uint64_t FileSize() const;
  const std::string& Path() const { return path_; }

 private:
  friend class Tx;
  struct Entry {
    std::string value;
    std::optional<std::chrono::system_clock::time_point> expires;
  };
  Store(std::string path, int fd, Options options);
  void maintenanceLoop();
  base::Status appendLocked(const std::string& records);
  base::Status compactLocked();
  bool liveLocked(const Entry& e, std::chrono::system_clock::time_point now) const;

  const std::string path_;
  const Options options_;
  mutable std::shared_mutex rw_;   // readers share; writers and maintenance hold it alone
  int fd_;                          // guarded by rw_
  std::map<std::string, Entry> data_;  // guarded by rw_
  std::uint64_t size_ = 0;          // guarded by rw_: current file size
  std::uint64_t baseSize_ = 0;      // guarded by rw_: size after the last load or compaction
  bool dirty_ = false;              // guarded by rw_: appended since the last flush

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;  // guarded by stopMu_
  std::thread maintenance_;
};

// Serialises one record (exposed for tests and for the store's own writers).
std::string EncodeRecord(std::initializer_list<std::string_view> elements);

}  // namespace kvstore
