// The data-file generator: runs the graph walk step by step. The nodes of one
// step are independent, so each step is split over a team of threads and
// hashed four messages at a time. Labels go to a ring of recent slots in
// memory, from which a writer thread appends them to the file in large
// pieces; a parent too old for the ring is read back from the file.

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "tesshash/file_io.h"
#include "tesshash/graph.h"
#include "tesshash/keccak.h"
#include "tesshash/tesshash.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tesshash {
namespace {

constexpr int kBatch = 4;                 // messages per hash call
constexpr int kDefaultMinBatches = 8;     // a thread takes at least this much of a step
constexpr int kMaxThreads = 64;
constexpr int kSpinsBeforeSleep = 1 << 14;

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Waits until `value` differs from `old`: spins first, because team steps
// follow each other within microseconds, then sleeps.
template <typename T>
T awaitChange(const std::atomic<T>& value, T old) {
  for (int i = 0; i < kSpinsBeforeSleep; ++i) {
    const T now = value.load(std::memory_order_acquire);
    if (now != old) return now;
    cpuRelax();
  }
  for (;;) {
    value.wait(old, std::memory_order_acquire);
    const T now = value.load(std::memory_order_acquire);
    if (now != old) return now;
  }
}

int usableThreads(int requested) {
  int n = requested > 0 ? requested : static_cast<int>(std::thread::hardware_concurrency());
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
        minBatches_(options.minBatchesPerThread > 0 ? options.minBatchesPerThread
                                                    : kDefaultMinBatches) {
    // The ring must hold every parent a step reads from recent levels (at
    // most 2^index back) plus the step itself (at most 2^index nodes).
    ringSlots_ = std::int64_t{1} << (index + 2);
    ringMask_ = ringSlots_ - 1;
    pieceSlots_ = std::min<std::int64_t>(ringSlots_ / 4, std::int64_t{1} << 15);
  }

  util::Status Run();
  std::int64_t BytesWritten() const { return bytesWritten_.load(std::memory_order_relaxed); }

 private:
  struct Job {
    Step step;
    int parts = 2;
    LabelSource parent1, parent2;
    std::int64_t batches = 0;
    int team = 1;
  };

  std::int64_t slotOf(std::int64_t id) const { return id & ~shape_.pow2; }
  std::uint8_t* ringAt(std::int64_t slot) { return ring_.get() + (slot & ringMask_) * 32; }

  bool runStep(const Step& step);
  util::Result<LabelSource> sourceFor(std::int64_t firstSlot, std::int64_t count,
                                      std::int64_t stepEndSlot, std::vector<std::uint8_t>& scratch);
  void computePart(const Job& job, int member);
  void workerLoop(int member);
  void writerLoop();
  void submit(std::int64_t endSlot);
  bool awaitWritten(std::int64_t endSlot);
  void fail(util::Error error);

  const GraphShape shape_;
  const std::string path_;
  const Label pk_;
  const std::atomic<bool>* cancel_;
  const KeccakPath hashPath_;
  const int threads_;
  const int minBatches_;
  std::int64_t ringSlots_ = 0;
  std::int64_t ringMask_ = 0;
  std::int64_t pieceSlots_ = 0;

  std::unique_ptr<std::uint8_t[]> ring_;
  std::vector<std::uint8_t> scratch1_, scratch2_;  // old parents read back from the file
  detail::OutputFile out_;
  detail::InputFile in_;
  std::int64_t counter_ = 0;        // next slot to compute; coordinator only
  std::int64_t lastSubmitted_ = 0;  // coordinator only

  // The team: the coordinator hands a job to member k by bumping its ticket;
  // members left out of narrow steps are not disturbed and fall asleep.
  struct alignas(64) Member {
    std::atomic<std::uint32_t> ticket{0};
  };
  std::unique_ptr<Member[]> members_;
  Job job_;                      // written only while no member works on it
  std::atomic<bool> dismissed_{false};
  std::atomic<int> pending_{0};  // members still on the current job

  // The writer.
  std::mutex writerMutex_;
  std::condition_variable writerWake_;    // new work or stop
  std::condition_variable writerDone_;    // progress or failure
  std::int64_t submitted_ = 0;            // guarded by writerMutex_
  std::int64_t written_ = 0;              // guarded by writerMutex_
  bool stopWriter_ = false;               // guarded by writerMutex_
  std::optional<util::Error> error_;      // guarded by writerMutex_
  std::atomic<bool> failed_{false};
  std::atomic<std::int64_t> bytesWritten_{0};
};

void Generator::fail(util::Error error) {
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

bool Generator::awaitWritten(std::int64_t endSlot) {
  std::unique_lock lock(writerMutex_);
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

util::Result<LabelSource> Generator::sourceFor(std::int64_t firstSlot, std::int64_t count,
                                               std::int64_t stepEndSlot,
                                               std::vector<std::uint8_t>& scratch) {
  // In the ring unless this step's own writes would overwrite it.
  if (firstSlot >= stepEndSlot - ringSlots_) return LabelSource{ring_.get(), 0, ringMask_};
  submit(counter_);
  if (!awaitWritten(firstSlot + count)) return util::Fail("writer failed");
  if (!in_.IsOpen()) {
    if (auto opened = in_.Open(path_); !opened) return std::unexpected(opened.error());
  }
  scratch.resize(static_cast<std::size_t>(count) * 32);
  if (auto read = in_.ReadAt(firstSlot * 32, scratch.data(), scratch.size()); !read)
    return std::unexpected(read.error());
  return LabelSource{scratch.data(), firstSlot, -1};
}

void Generator::computePart(const Job& job, int member) {
  const Step& s = job.step;
  const std::int64_t b0 = job.batches * member / job.team;
  const std::int64_t b1 = job.batches * (member + 1) / job.team;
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

void Generator::workerLoop(int member) {
  std::uint32_t seen = 0;
  for (;;) {
    seen = awaitChange(members_[member].ticket, seen);
    if (dismissed_.load(std::memory_order_acquire)) return;
    computePart(job_, member);
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_one();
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
  job.batches = (step.count + kBatch - 1) / kBatch;
  job.team = static_cast<int>(std::clamp<std::int64_t>(job.batches / minBatches_, 1, threads_));

  if (job.team == 1) {
    computePart(job, 0);
  } else {
    pending_.store(job.team - 1, std::memory_order_relaxed);
    for (int member = 1; member < job.team; ++member) {
      members_[member].ticket.fetch_add(1, std::memory_order_release);
      members_[member].ticket.notify_one();
    }
    computePart(job, 0);
    for (int left = pending_.load(std::memory_order_acquire); left != 0;
         left = pending_.load(std::memory_order_acquire))
      awaitChange(pending_, left);
  }

  counter_ = endSlot;
  if (counter_ - lastSubmitted_ >= pieceSlots_) {
    lastSubmitted_ = counter_;
    submit(counter_);
  }
  return true;
}

util::Status Generator::Run() {
  ring_ = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(ringSlots_) * 32);
  if (auto created = out_.Create(path_); !created) return created;

  std::thread writer([this] { writerLoop(); });
  members_ = std::make_unique<Member[]>(static_cast<std::size_t>(threads_));
  std::vector<std::thread> team;
  for (int member = 1; member < threads_; ++member)
    team.emplace_back([this, member] { workerLoop(member); });

  const bool finished = XiGraphIter(static_cast<int>(shape_.index),
                                    [this](const Step& step) { return runStep(step); });

  dismissed_.store(true, std::memory_order_release);
  for (int member = 1; member < threads_; ++member) {
    members_[member].ticket.fetch_add(1, std::memory_order_release);
    members_[member].ticket.notify_one();
  }
  for (auto& member : team) member.join();

  if (finished) submit(counter_);
  {
    std::lock_guard lock(writerMutex_);
    stopWriter_ = true;
    writerWake_.notify_one();
  }
  writer.join();
  auto closed = out_.Close();

  std::optional<util::Error> error;
  {
    std::lock_guard lock(writerMutex_);
    error = error_;
  }
  if (error) return std::unexpected(*error);
  if (!finished) return util::Fail("Tesshash data file generation was cancelled");
  if (!closed) return closed;
  if (counter_ != shape_.size)
    return util::Fail("Tesshash data file generation wrote " + std::to_string(counter_) + " of " +
                      std::to_string(shape_.size) + " labels");
  return util::Ok();
}

}  // namespace

util::Status NewGraph(int index, const std::string& path, const Label& pk, ProgressSink* progress,
                      const std::atomic<bool>* cancel, const GenerateOptions& options) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::status(detail::FilePath(path), ec))) return util::Ok();

  Generator generator(index, path, pk, cancel, options);
  const double fileBytes = static_cast<double>(GraphShape::ForIndex(index).FileBytes());

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;  // guarded by mutex
  util::Status status;
  std::thread worker([&] {
    auto result = generator.Run();
    std::lock_guard lock(mutex);
    status = std::move(result);
    done = true;
    finished.notify_all();
  });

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
    return status;
  }
  return util::Ok();
}

}  // namespace tesshash
