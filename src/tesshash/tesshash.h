#pragma once

// The Tesshash proof-of-work data file ("tesshash.dat", 1,283,457,024 bytes).
// It is computed on this machine from a fixed seed and proved correct by its
// SHA-256 digest before every mining start.
//
// Typical use, on a worker thread of the caller's, while another thread keeps
// taking progress until the worker is done:
//
//   tesshash::ProgressQueue progress;
//   std::atomic<bool> cancel{false};
//   std::thread worker([&] {
//     status = tesshash::EnsureTesshashDatafileWithProgress(path, &progress, &cancel);
//     done.Send(true);
//   });
//   ...  // while not done: if (auto f = progress.Take(100ms)) show(*f * 100);
//   // On shutdown: cancel = true; progress.Close(); then join the worker.
//
// A correct file costs one streaming read, reported through PutVerifying and
// not as generation progress. A missing, short or wrong file is (re)generated,
// reporting progress at its start, then once a second and at its end; a
// freshly generated file is verified by reading it back while it is written.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "tesshash/graph.h"
#include "base/result.h"

namespace tesshash {

// Receives completion fractions (0 to 1, rising) while a data file is being
// generated, ending with 1 when it is written. Put may block; it blocks only
// the reporting thread, never the generation.
// PutVerifying receives the fractions of an existing file read so far while
// it is verified, from 0 to 1; a file just generated needs no such pass.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void Put(double fraction) = 0;
  virtual void PutVerifying(double /*fraction*/) {}
};

// A one-slot queue of progress fractions: Put waits while a value is still
// untaken. Close releases a waiting Put (its value is dropped) and makes
// later Puts return at once, for a caller that stops listening.
class ProgressQueue : public ProgressSink {
 public:
  void Put(double fraction) override;
  // The waiting value, waiting at most `timeout` for one.
  std::optional<double> Take(std::chrono::milliseconds timeout);
  void Close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<double> slot_;  // guarded by mutex_
  bool closed_ = false;         // guarded by mutex_
};

// The graph order and expected SHA-256 (64 lowercase hex digits) of a data
// file. Production uses ProductionDatafile(); tests use small orders.
struct DatafileKind {
  int index = 17;
  std::string expectedDigest;
  GenerateOptions generate;
};

DatafileKind ProductionDatafile();

// Length of the production file: 32 bytes for each of its 40,108,032 nodes.
inline constexpr std::int64_t kTesshashDatafileSize = 1283457024;

// SHA3-256 of the seed text "Tesshash Proof-of-Space Datafile".
Label SeedKey();

// Makes sure a correct file is at `path`: generates it when missing, verifies
// it, and when that fails deletes it, generates it once more and verifies
// again. The error is the last verification's, or the generation's (which
// names the system's reason for a file that cannot be created or written).
// `progress` and `cancel` may be null; a set `cancel` ends a generation
// promptly with an error.
base::Status EnsureTesshashDatafileWithProgress(const std::string& path, ProgressSink* progress,
                                                const std::atomic<bool>* cancel = nullptr);

// Generates the file only when nothing exists at `path`.
base::Status MakeTesshashDatafileIfNotExistsWithProgress(const std::string& path,
                                                         ProgressSink* progress,
                                                         const std::atomic<bool>* cancel = nullptr);

// Generates the file unless something exists at `path`, which is left as it is.
base::Status MakeTesshashDatafileWithProgress(const std::string& path, ProgressSink* progress,
                                              const std::atomic<bool>* cancel = nullptr);

// Streams the file through SHA-256 and compares with the built-in digest:
// "Generated file has wrong hash: <computed> vs <expected>" on a mismatch, or
// the read error.
base::Status VerifyTesshashDatafile(const std::string& path);

// How much of the file verification reads between two reports of its progress.
inline constexpr std::int64_t kVerifyReportBytes = std::int64_t{32} << 20;

// The same operations for any kind of data file.
base::Status EnsureDatafile(const std::string& path, const DatafileKind& kind,
                            ProgressSink* progress, const std::atomic<bool>* cancel);
base::Status MakeDatafileIfNotExists(const std::string& path, const DatafileKind& kind,
                                     ProgressSink* progress, const std::atomic<bool>* cancel);
base::Status VerifyDatafile(const std::string& path, const DatafileKind& kind,
                            ProgressSink* progress = nullptr);

}  // namespace tesshash
