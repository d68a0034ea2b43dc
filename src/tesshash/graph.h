#pragma once

// The stacked butterfly graph whose node labels make up the data file.
//
// Nodes are numbered from `pow2` upward in the order they are created; node
// id n lives in file slot n - pow2 (bit `pow2` cleared). The walk below
// produces the creation order as a list of steps. Within one step no node
// depends on another, so a step may be computed in any order or in parallel;
// every parent of a step was created by an earlier step.

#include <atomic>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace tesshash {

class ProgressSink;

using Label = std::array<std::uint8_t, 32>;

// The sizes that follow from a graph's order.
struct GraphShape {
  std::int64_t index = 0;  // order of the graph
  std::int64_t log2 = 0;   // floor(log2(size)) + 1
  std::int64_t pow2 = 0;   // 2^log2: the id of the first node
  std::int64_t size = 0;   // number of nodes, 2^index * (index + 1) * index

  static GraphShape ForIndex(int index);
  std::int64_t FileBytes() const { return 32 * size; }
};

// One step of the walk: nodes first .. first + count - 1 (ids). Node j of the
// step (0 <= j < count) has the parents, in hash order,
//   p1 = p1Base + ((j & p1Mask) ^ p1Flip)   when parents >= 1
//   p2 = p2Base + j                         when parents == 2
// All values are ids.
struct Step {
  enum class Kind { kSources, kMerge, kChain, kSink, kButterfly };
  Kind kind = Kind::kSources;
  std::int64_t first = 0;
  std::int64_t count = 0;
  int parents = 0;
  std::int64_t p1Base = 0;
  std::int64_t p1Mask = -1;
  std::int64_t p1Flip = 0;
  std::int64_t p2Base = 0;

  std::int64_t Parent1(std::int64_t j) const { return p1Base + ((j & p1Mask) ^ p1Flip); }
  std::int64_t Parent2(std::int64_t j) const { return p2Base + j; }
};

// Called for every step in creation order; returning false ends the walk.
using StepVisitor = std::function<bool(const Step&)>;

// The whole generation walk of the graph of order `index` (at least 1).
// Returns false when the visitor ended it early.
bool XiGraphIter(int index, const StepVisitor& visit);

// The butterfly network of order `order` (0 is taken as 1) built on the
// 2^order nodes just before `counter`; advances `counter`.
bool ButterflyGraph(int order, std::int64_t& counter, const StepVisitor& visit);

// The nodes of a step in the order a one-at-a-time labeller writes them
// (a sink step writes its two halves interleaved). Parent ids are 0 when absent.
void ForEachNodeInWriteOrder(const Step& step,
                             const std::function<void(std::int64_t id, std::int64_t p1,
                                                      std::int64_t p2)>& visit);

// The 32-byte field V(n): the zigzag varint of n, zero-padded.
Label VariableLengthId(std::int64_t n);

enum class KeccakPath;

// How a generation run uses the machine; the defaults suit production.
struct GenerateOptions {
  int threads = 0;           // 0: one per processor this process may use
  int minSharedBatches = 0;  // steps narrower than this many batches of four are
                             // computed by one thread; 0: tuned default
  bool forcePath = false;    // use `path` instead of the fastest available
  KeccakPath path{};
  std::chrono::milliseconds reportInterval{1000};  // between progress reports
  // Also read the file back behind the writer and hash it, so that a freshly
  // written file needs no second pass to be verified.
  bool readBack = false;
};

// What NewGraph did.
struct Generation {
  bool generated = false;  // false: something was at the path and was left alone
  // With GenerateOptions::readBack: SHA-256 of the whole file as read back
  // after it was written (absent when reading it back failed).
  std::optional<std::array<std::uint8_t, 32>> readBackDigest;
};

// Unless something exists at `path`, creates the file there and writes every
// label of the graph of order `index` under the seed key `pk`. While it runs,
// the fraction of the file written so far goes to `progress` (when not null):
// 0 at the start, then once per report interval. A report waits until the
// sink takes it, without holding up the generation. A set `cancel` ends the run early with an error, leaving the
// partial file. I/O failures give an error naming the system's reason, and
// the partial file is removed.
base::Result<Generation> NewGraph(int index, const std::string& path, const Label& pk,
                                  ProgressSink* progress, const std::atomic<bool>* cancel,
                                  const GenerateOptions& options = {});

}  // namespace tesshash
