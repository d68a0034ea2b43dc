// The data-file generator. The graph walk yields steps whose nodes are
// independent of each other; each step is hashed four messages at a time and,
// when it is wide enough, shared: the coordinator publishes it and idle
// helper threads claim chunks of it while the coordinator works through it
// too. Nobody waits at a barrier for a helper that is busy elsewhere, asleep
// or descheduled; only a claimed chunk is waited for.
//
// Labels go to a ring of recent slots in memory, from which a writer thread
// appends them to the file in large pieces; a parent too old for the ring is
// read back from the file. Private memory stays at the ring (4 x 2^index
// labels) and two scratch buffers.

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tesshash/file_io.h"
#include "tesshash/graph.h"
#include "tesshash/keccak.h"
#include "tesshash/sha256.h"
#include "tesshash/tesshash.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tesshash {
namespace {

constexpr int kBatch = 4;              // messages per hash call
constexpr int kDefaultMinShared = 4;   // batches a step needs before others may help
constexpr int kMaxChunk = 32;          // batches a helper claims at once, at most
constexpr int kWakeBatches = 64;       // steps this wide also wake sleeping helpers
constexpr int kMaxThreads = 64;
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// The shared step's claim word: the step's sequence number (so that every
// new step changes the word), its batch count, and its next unclaimed batch.
constexpr int kNextBits = 20;
constexpr int kCountBits = 20;
constexpr std::uint64_t kFieldMask = (std::uint64_t{1} << kNextBits) - 1;
std::uint64_t claimWord(std::uint64_t sequence, std::uint64_t batches, std::uint64_t next) {
  return (sequence << (kNextBits + kCountBits)) | (batches << kNextBits) | next;
}
std::uint64_t claimBatches(std::uint64_t word) { return (word >> kNextBits) & kFieldMask; }
std::uint64_t claimNext(std::uint64_t word) { return word & kFieldMask; }

int usableThreads(int requested) {
  const int n = requested > 0 ? requested : platform::UsableProcessorCount();
  return std::clamp(n, 1, kMaxThreads);
}

// Where the labels of one parent stream of a step are read: slot s is at
// base + ((s - offset) & mask) * 32.
struct LabelSource {
  const std::uint8_t* base = nullptr;
  std::int64_t offset = 0;
  std::int64_t mask = -1;
  const std::uint8_t* At(std::int64_t slot) const {
    return base + ((slot - offset) & mask) * 32;
  }
};

class Generator {
 public:
  Generator(int index, const std::string& path, const Label& pk, const std::atomic<bool>* cancel,
            const GenerateOptions& options)
      : shape_(GraphShape::ForIndex(index)),
        path_(path),
        pk_(pk),
        cancel_(cancel),
        hashPath_(options.forcePath ? options.path : BestKeccakPath()),
        threads_(usableThreads(options.threads)),
        minShared_(options.minSharedBatches > 0 ? options.minSharedBatches
                                                   : kDefaultMinShared),
        readBack_(options.readBack) {
    // The ring must hold every parent a step reads from recent levels (at
    // most 2^index back) plus the step itself (at most 2^index nodes).
    ringSlots_ = std::int64_t{1} << (index + 2);
    ringMask_ = ringSlots_ - 1;
    pieceSlots_ = std::min<std::int64_t>(ringSlots_ / 4, std::int64_t{1} << 15);
  }

  base::Status Run();
  std::optional<detail::Sha256Digest> ReadBackDigest() const { return readBackDigest_; }
  std::int64_t BytesWritten() const { return bytesWritten_.load(std::memory_order_relaxed); }

 private:
  struct Job {
    Step step;
    int parts = 2;
    LabelSource parent1, parent2;
  };

  std::int64_t slotOf(std::int64_t id) const { return id & ~shape_.pow2; }
  std::uint8_t* ringAt(std::int64_t slot) { return ring_.get() + (slot & ringMask_) * 32; }

  bool runStep(const Step& step);
  base::Result<LabelSource> sourceFor(std::int64_t firstSlot, std::int64_t count,
                                      std::int64_t stepEndSlot, std::vector<std::uint8_t>& scratch);
  void computeBatches(const Job& job, std::int64_t b0, std::int64_t b1);
  bool claimAndCompute(std::uint64_t word);
  void helperLoop();
  void writerLoop();
  void readBackLoop();
  void submit(std::int64_t endSlot);
  bool awaitWritten(std::int64_t endSlot);
  // Wakes every sleeping helper.
  void ringBell();
  void fail(base::Error error);

  const GraphShape shape_;
  const std::string path_;
  const Label pk_;
  const std::atomic<bool>* cancel_;
  const KeccakPath hashPath_;
  const int threads_;
  const int minShared_;
  const bool readBack_;
  std::int64_t ringSlots_ = 0;
  std::int64_t ringMask_ = 0;
  std::int64_t pieceSlots_ = 0;

  std::unique_ptr<std::uint8_t[]> ring_;
  std::vector<std::uint8_t> scratch1_, scratch2_;  // old parents read back from the file
  detail::OutputFile out_;
  detail::InputFile in_;
  std::int64_t counter_ = 0;        // next slot to compute; coordinator only
  std::int64_t lastSubmitted_ = 0;  // coordinator only
  std::uint64_t sequence_ = 0;      // shared steps so far; coordinator only

  // Sharing a step: the coordinator fills `job_`, then publishes the claim
  // word. Whoever claims batches of it (helpers and the coordinator alike)
  // adds them to `finished_` when done; the coordinator touches `job_` again
  // only once every batch is finished, so a claim makes reading it safe. A
  // helper that is asleep or descheduled holds nothing up.
  Job job_;
  alignas(64) std::atomic<std::uint64_t> claim_{0};
  std::atomic<std::int64_t> chunk_{1};  // batches per claim
  alignas(64) std::atomic<std::int64_t> finished_{0};
  alignas(64) std::atomic<int> sleepers_{0};
  // Sleeping helpers wait for the bell with a mutex and condition variable:
  // std::atomic::wait may lose a wake-up where the library has no futex to
  // build it on (mingw's libstdc++).
  std::mutex bellMutex_;
  std::condition_variable bellRung_;
  std::uint32_t bell_ = 0;  // guarded by bellMutex_
  std::atomic<bool> dismissed_{false};

  // The writer.
  std::mutex writerMutex_;
  std::condition_variable writerWake_;    // new work or stop
  std::condition_variable writerDone_;    // progress or failure
  std::int64_t submitted_ = 0;            // guarded by writerMutex_
  std::int64_t written_ = 0;              // guarded by writerMutex_
  bool stopWriter_ = false;               // guarded by writerMutex_
  bool fileClosed_ = false;               // guarded by writerMutex_
  std::optional<base::Error> error_;      // guarded by writerMutex_
  std::atomic<bool> failed_{false};
  std::atomic<std::int64_t> bytesWritten_{0};
  std::optional<detail::Sha256Digest> readBackDigest_;  // set by the read-back thread
};

void Generator::ringBell() {
  {
    std::lock_guard lock(bellMutex_);
    ++bell_;
  }
  bellRung_.notify_all();
}

void Generator::fail(base::Error error) {
  std::lock_guard lock(writerMutex_);
  if (!error_) error_ = std::move(error);
  failed_.store(true, std::memory_order_relaxed);
  writerDone_.notify_all();
}

void Generator::submit(std::int64_t endSlot) {
  std::lock_guard lock(writerMutex_);
  if (endSlot <= submitted_) return;
  submitted_ = endSlot;
  writerWake_.notify_one();
}

// Coordinator only: everything computed so far is handed over first, so the
// wait always ends.
bool Generator::awaitWritten(std::int64_t endSlot) {
  std::unique_lock lock(writerMutex_);
  if (submitted_ < endSlot && submitted_ < counter_) {
    submitted_ = counter_;
    writerWake_.notify_one();
  }
  writerDone_.wait(lock, [&] { return written_ >= endSlot || error_.has_value(); });
  return !error_.has_value();
}

void Generator::writerLoop() {
  std::unique_lock lock(writerMutex_);
  for (;;) {
    writerWake_.wait(lock, [&] { return submitted_ > written_ || stopWriter_; });
    if (submitted_ == written_) return;
    const std::int64_t begin = written_;
    // One piece at a time, never across the ring's end.
    const std::int64_t ringEnd = (begin | ringMask_) + 1;
    const std::int64_t end = std::min({submitted_, begin + pieceSlots_, ringEnd});
    lock.unlock();
    auto status = out_.Write(ringAt(begin), static_cast<std::size_t>(end - begin) * 32);
    lock.lock();
    if (!status) {
      if (!error_) error_ = status.error();
      failed_.store(true, std::memory_order_relaxed);
      writerDone_.notify_all();
      return;
    }
    written_ = end;
    bytesWritten_.store(end * 32, std::memory_order_relaxed);
    writerDone_.notify_all();
  }
}

// Follows the writer through the file, hashing what the file holds, and after
// the file is closed reads on to its end. Each piece is read through the path
// afresh: the digest vouches for the file that is there now, so a file removed
// or replaced while it was written is not taken for the one generated.
void Generator::readBackLoop() {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  detail::Sha256Stream digest;
  std::vector<std::uint8_t> piece(kPiece);
  std::int64_t position = 0;
  for (;;) {
    std::int64_t available = 0;
    bool closed = false;
    {
      std::unique_lock lock(writerMutex_);
      writerDone_.wait(lock, [&] {
        return written_ * 32 >= position + static_cast<std::int64_t>(kPiece) || fileClosed_;
      });
      closed = fileClosed_;
      available = closed ? std::numeric_limits<std::int64_t>::max() : written_ * 32;
    }
    while (position < available) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kPiece, available - position));
      detail::InputFile in;
      if (!in.Open(path_)) return;
      auto got = in.ReadSomeAt(position, piece.data(), want);
      if (!got) return;
      digest.Update(piece.data(), *got);
      position += static_cast<std::int64_t>(*got);
      if (*got < want) {
        if (!closed) return;  // shorter than what was written: no digest
        readBackDigest_ = digest.Final();
        return;
      }
    }
  }
}

base::Result<LabelSource> Generator::sourceFor(std::int64_t firstSlot, std::int64_t count,
                                               std::int64_t stepEndSlot,
                                               std::vector<std::uint8_t>& scratch) {
  // In the ring unless this step's own writes would overwrite it.
  if (firstSlot >= stepEndSlot - ringSlots_) return LabelSource{ring_.get(), 0, ringMask_};
  if (!awaitWritten(firstSlot + count)) return base::Fail("writer failed");
  scratch.resize(static_cast<std::size_t>(count) * 32);
  if (auto read = in_.ReadAt(firstSlot * 32, scratch.data(), scratch.size()); !read)
    return std::unexpected(read.error());
  return LabelSource{scratch.data(), firstSlot, -1};
}

void Generator::computeBatches(const Job& job, std::int64_t b0, std::int64_t b1) {
  const Step& s = job.step;
  const std::int64_t firstSlot = slotOf(s.first);
  for (std::int64_t b = b0; b < b1; ++b) {
    const std::int64_t j0 = b * kBatch;
    const int lanes = static_cast<int>(std::min<std::int64_t>(kBatch, s.count - j0));
    Label ids[kBatch];
    const std::uint8_t* parts[kBatch * 4];
    std::uint8_t* out[kBatch];
    for (int l = 0; l < lanes; ++l) {
      const std::int64_t j = j0 + l;
      ids[l] = VariableLengthId(s.first + j);
      const std::uint8_t** p = parts + l * job.parts;
      p[0] = pk_.data();
      p[1] = ids[l].data();
      if (s.parents >= 1) p[2] = job.parent1.At(slotOf(s.Parent1(j)));
      if (s.parents == 2) p[3] = job.parent2.At(slotOf(s.Parent2(j)));
      out[l] = ringAt(firstSlot + j);
    }
    Sha3ShortBatch(hashPath_, job.parts, parts, out, lanes);
  }
}

// Claims the next chunk of the shared step that `word` describes and
// computes it. False when nothing was left to claim.
bool Generator::claimAndCompute(std::uint64_t word) {
  for (;;) {
    const std::uint64_t batches = claimBatches(word);
    const std::uint64_t next = claimNext(word);
    if (next >= batches) return false;
    // The chunk size is read before the claim, so it may belong to a later
    // step; any size claims correctly, it only sets the share.
    const std::uint64_t take = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(chunk_.load(std::memory_order_relaxed)), batches - next);
    if (claim_.compare_exchange_weak(word, word + take, std::memory_order_acquire,
                                     std::memory_order_acquire)) {
      const auto first = static_cast<std::int64_t>(next);
      const auto count = static_cast<std::int64_t>(take);
      computeBatches(job_, first, first + count);
      finished_.fetch_add(count, std::memory_order_release);
      return true;
    }
  }
}

void Generator::helperLoop() {
  for (;;) {
    auto idleSince = std::chrono::steady_clock::now();
    std::uint64_t seen = claim_.load(std::memory_order_acquire);
    for (int spins = 0;; ++spins) {
      if (dismissed_.load(std::memory_order_acquire)) return;
      const std::uint64_t word = claim_.load(std::memory_order_acquire);
      if (claimNext(word) < claimBatches(word)) {
        if (claimAndCompute(word)) idleSince = std::chrono::steady_clock::now();
        continue;
      }
      if (word != seen) {
        seen = word;
        idleSince = std::chrono::steady_clock::now();
      }
      cpuRelax();
      if ((spins & 63) == 0 && std::chrono::steady_clock::now() - idleSince > kSpinBeforeSleep) break;
    }
    // Sleep until a wide step rings. The ring is checked after announcing the
    // sleeper, so a step published meanwhile is not missed.
    std::unique_lock lock(bellMutex_);
    const std::uint32_t bell = bell_;
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    const std::uint64_t word = claim_.load(std::memory_order_seq_cst);
    if (claimNext(word) >= claimBatches(word) && !dismissed_.load(std::memory_order_seq_cst))
      bellRung_.wait(lock, [&] { return bell_ != bell; });
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }
}

bool Generator::runStep(const Step& step) {
  if (cancel_ && cancel_->load(std::memory_order_relaxed)) return false;
  if (failed_.load(std::memory_order_relaxed)) return false;

  const std::int64_t firstSlot = slotOf(step.first);
  const std::int64_t endSlot = firstSlot + step.count;
  // The slots this step overwrites in the ring must be in the file already.
  if (endSlot - ringSlots_ > 0 && !awaitWritten(endSlot - ringSlots_)) return false;

  Job& job = job_;
  job.step = step;
  job.parts = 2 + step.parents;
  if (step.parents >= 1) {
    const std::int64_t span =
        step.p1Mask == -1 ? step.count : std::min(step.count, step.p1Mask + 1);
    auto source = sourceFor(slotOf(step.p1Base), span, endSlot, scratch1_);
    if (!source) {
      fail(source.error());
      return false;
    }
    job.parent1 = *source;
  }
  if (step.parents == 2) {
    auto source = sourceFor(slotOf(step.p2Base), step.count, endSlot, scratch2_);
    if (!source) {
      fail(source.error());
      return false;
    }
    job.parent2 = *source;
  }
  const std::int64_t batches = (step.count + kBatch - 1) / kBatch;

  if (threads_ == 1 || batches < minShared_) {
    computeBatches(job, 0, batches);
  } else {
    chunk_.store(std::clamp<std::int64_t>(batches / (4 * threads_), 1, kMaxChunk),
                 std::memory_order_relaxed);
    finished_.store(0, std::memory_order_relaxed);
    const std::uint64_t word = claimWord(++sequence_, static_cast<std::uint64_t>(batches), 0);
    claim_.store(word, std::memory_order_seq_cst);
    if (batches >= kWakeBatches && sleepers_.load(std::memory_order_seq_cst) > 0) ringBell();
    while (claimAndCompute(claim_.load(std::memory_order_acquire))) {
    }
    // Helpers may still be finishing what they claimed.
    for (int spins = 0; finished_.load(std::memory_order_acquire) != batches; ++spins) {
      cpuRelax();
      if ((spins & 1023) == 1023) std::this_thread::yield();
    }
  }

  counter_ = endSlot;
  if (counter_ - lastSubmitted_ >= pieceSlots_) {
    lastSubmitted_ = counter_;
    submit(counter_);
  }
  return true;
}

base::Status Generator::Run() {
  ring_ = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(ringSlots_) * 32);
  if (auto created = out_.Create(path_); !created) return created;
  // Opened with the file, so old parents come from the file being written even
  // if the path is removed or replaced meanwhile.
  if (auto opened = in_.Open(path_); !opened) return opened;

  std::thread writer([this] { writerLoop(); });
  std::thread reader;
  if (readBack_) reader = std::thread([this] { readBackLoop(); });
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads_; ++i) helpers.emplace_back([this] { helperLoop(); });

  const bool finished = XiGraphIter(static_cast<int>(shape_.index),
                                    [this](const Step& step) { return runStep(step); });

  dismissed_.store(true, std::memory_order_seq_cst);
  ringBell();
  for (auto& helper : helpers) helper.join();

  if (finished) submit(counter_);
  {
    std::lock_guard lock(writerMutex_);
    stopWriter_ = true;
    writerWake_.notify_one();
  }
  writer.join();
  auto closed = out_.Close();
  {
    std::lock_guard lock(writerMutex_);
    fileClosed_ = true;
    writerDone_.notify_all();
  }
  if (reader.joinable()) reader.join();

  std::optional<base::Error> error;
  {
    std::lock_guard lock(writerMutex_);
    error = error_;
  }
  if (error) return std::unexpected(*error);
  if (!finished) return base::Fail("Tesshash data file generation was cancelled");
  if (!closed) return closed;
  if (counter_ != shape_.size)
    return base::Fail("Tesshash data file generation wrote " + std::to_string(counter_) + " of " +
                      std::to_string(shape_.size) + " labels");
  return base::Ok();
}

}  // namespace

base::Result<Generation> NewGraph(int index, const std::string& path, const Label& pk,
                                  ProgressSink* progress, const std::atomic<bool>* cancel,
                                  const GenerateOptions& options) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::status(detail::FilePath(path), ec))) return Generation{};

  Generator generator(index, path, pk, cancel, options);
  const double fileBytes = static_cast<double>(GraphShape::ForIndex(index).FileBytes());

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;  // guarded by mutex
  base::Status status;
  std::thread worker([&] {
    auto result = generator.Run();
    std::lock_guard lock(mutex);
    status = std::move(result);
    done = true;
    finished.notify_all();
  });

  // The first report comes at once, so a caller can show that generation began.
  if (progress) progress->Put(0.0);
  std::unique_lock lock(mutex);
  while (!finished.wait_for(lock, options.reportInterval, [&] { return done; })) {
    if (!progress) continue;
    lock.unlock();
    progress->Put(static_cast<double>(generator.BytesWritten()) / fileBytes);
    lock.lock();
  }
  lock.unlock();
  worker.join();

  if (!status) {
    // A run that failed on I/O leaves nothing worth keeping, and a full disk
    // wants its space back; a cancelled one is left for verification to judge.
    if (!(cancel && cancel->load())) std::filesystem::remove(detail::FilePath(path), ec);
    return std::unexpected(status.error());
  }
  // The last timed report may have come well before the end: say it is written.
  if (progress) progress->Put(1.0);
  return Generation{.generated = true, .readBackDigest = generator.ReadBackDigest()};
}

}  // namespace tesshash
