/*
 * Enumerates a layered graph as steps, runs of consecutive node ids whose parents follow from a
 * few base, mask and flip values. XiGraphIter walks the nested graphs with an explicit stack and
 * calls ButterflyGraph for the innermost parts; both advance one counter. Parents lie before their
 * step's first node, so a visitor may handle a step's nodes in any order but must finish them
 * before the next step. A visitor returning false ends the walk.
 */
#include "tesshash/graph.h"

#include <vector>

namespace tesshash {

GraphShape GraphShape::ForIndex(int index) {
  GraphShape shape;
  shape.index = index;
  shape.size = (std::int64_t{1} << index) * (index + 1) * index;
  std::int64_t shifts = 0;
  for (std::int64_t v = shape.size; v > 1; v >>= 1) ++shifts;
  shape.log2 = shifts + 1;
  // A power of two above size, so an id is this bit plus its slot. Index 2 gives size 24 and pow2
  // 32, hence ids 32 to 55.
  shape.pow2 = std::int64_t{1} << shape.log2;
  return shape;
}

Label VariableLengthId(std::int64_t n) {
  Label field{};
  // Zigzag, then seven bits per byte, low bits first, with the high bit marking that more follow.
  // For n = 64 this is 128, stored as 80 01 in hex; the remaining bytes stay zero.
  auto zigzag = (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
  std::size_t i = 0;
  while (zigzag >= 0x80) {
    field[i++] = static_cast<std::uint8_t>(zigzag | 0x80);
    zigzag >>= 7;
  }
  field[i] = static_cast<std::uint8_t>(zigzag);
  return field;
}

bool ButterflyGraph(int order, std::int64_t& counter, const StepVisitor& visit) {
  const int m = order < 1 ? 1 : order;
  const std::int64_t width = std::int64_t{1} << m;
  // The row just before the counter serves as level 0, so the caller must already have emitted 2^m
  // nodes there.
  const std::int64_t begin = counter - width;
  for (int level = 1; level < 2 * m; ++level) {
    // The shift falls to zero and rises again: for m = 3 the levels use 2, 1, 0, 1, 2.
    const int shift = level > m ? level - m : m - level;
    // Node i's first parent is its partner i XOR 2^shift on the previous level,
    // the second the node right below it.
    const std::int64_t previousLevel = begin + (level - 1) * width;
    Step step{.kind = Step::Kind::kButterfly,
              .first = counter,
              .count = width,
              .parents = 2,
              .p1Base = previousLevel,
              .p1Mask = -1,
              .p1Flip = std::int64_t{1} << shift,
              .p2Base = previousLevel};
    if (!visit(step)) return false;
    counter += width;
  }
  return true;
}

bool XiGraphIter(int index, const StepVisitor& visit) {
  const GraphShape shape = GraphShape::ForIndex(index);
  std::int64_t counter = shape.pow2;

  const std::int64_t sourceCount = std::int64_t{1} << index;
  if (!visit(Step{.kind = Step::Kind::kSources, .first = counter, .count = sourceCount})) return false;
  counter += sourceCount;

  if (index == 1) return ButterflyGraph(1, counter, visit);

  std::vector<int> orders;
  std::vector<int> kinds;
  auto pushGraph = [&](int order) {
    // Pushed in reverse so that kind 0 pops first. A nested graph pushed later sits on top and
    // finishes before its outer graph resumes.
    for (int kind = 4; kind >= 0; --kind) {
      orders.push_back(order);
      kinds.push_back(kind);
    }
  };
  pushGraph(index);

  while (!orders.empty()) {
    const int t = orders.back();
    const int kind = kinds.back();
    orders.pop_back();
    kinds.pop_back();
    const std::int64_t h = std::int64_t{1} << (t - 1);
    const std::int64_t full = std::int64_t{1} << t;

    Step step;
    switch (kind) {
      case 0: {
        const std::int64_t sources = counter - full;
        step = Step{.kind = Step::Kind::kMerge,
                    .first = counter,
                    .count = h,
                    .parents = 2,
                    .p1Base = sources,
                    .p2Base = sources + h};
        break;
      }
      case 1:
      case 2:
      case 3:
        step = Step{.kind = Step::Kind::kChain,
                    .first = counter,
                    .count = h,
                    .parents = 1,
                    .p1Base = counter - h};
        break;
      default: {
        // Node a = sinks + i and its twin b = a + h share the parent
        // sinks - h + i; their second parents are the order-t graph's sources.
        const std::int64_t sinks = counter;
        // Steps back over the whole order-t graph, which has full * (t + 1) * t nodes including
        // its sources. For t = 2 the sinks start at slot 20, and 20 + 4 - 24 gives slot 0.
        const std::int64_t sources = sinks + full - full * (t + 1) * t;
        step = Step{.kind = Step::Kind::kSink,
                    .first = sinks,
                    .count = 2 * h,
                    .parents = 2,
                    .p1Base = sinks - h,
                    .p1Mask = h - 1,
                    .p2Base = sources};
        break;
      }
    }
    if (!visit(step)) return false;
    counter += step.count;

    // Kinds 1 and 2 are followed by a nested graph, except at t = 2, where the order-1 graph is
    // just a butterfly.
    if (kind == 0 || kind == 3 || ((kind == 1 || kind == 2) && t == 2)) {
      if (!ButterflyGraph(t - 1, counter, visit)) return false;
    } else if (kind == 1 || kind == 2) {
      pushGraph(t - 1);
    }
  }
  return true;
}

void ForEachNodeInWriteOrder(
    const Step& step,
    const std::function<void(std::int64_t id, std::int64_t p1, std::int64_t p2)>& visit) {
  auto emit = [&](std::int64_t j) {
    visit(step.first + j, step.parents >= 1 ? step.Parent1(j) : 0,
          step.parents == 2 ? step.Parent2(j) : 0);
  };
  // Sinks go out in twin pairs: with h = 2 the order is 0, 2, 1, 3.
  if (step.kind == Step::Kind::kSink) {
    const std::int64_t h = step.count / 2;
    for (std::int64_t i = 0; i < h; ++i) {
      emit(i);
      emit(i + h);
    }
    return;
  }
  for (std::int64_t j = 0; j < step.count; ++j) emit(j);
}

}  // namespace tesshash
