/*
 * Checks the stepwise walk of the graph against a hand-worked list of nodes, closed-form sizes and
 * a simpler walk that makes one node at a time. The steps are flattened into records of an id and
 * its parents, so that two walks can be compared as plain vectors. The test that goes up to order
 * 17 looks only at the first and last node of a step and stores no nodes.
 */
#include "tesshash/graph.h"

#include <gtest/gtest.h>

#include <vector>

#include "tesshash/reference_labeller.h"

namespace tesshash {
namespace {

using testing::NodeRecord;

std::vector<NodeRecord> walkInWriteOrder(int index) {
  std::vector<NodeRecord> nodes;
  XiGraphIter(index, [&](const Step& step) {
    ForEachNodeInWriteOrder(step, [&](std::int64_t id, std::int64_t p1, std::int64_t p2) {
      NodeRecord node{id, {}};
      // An absent parent arrives as id 0, so the step's parent count decides what is recorded; a
      // source must keep an empty list to equal its reference record.
      if (step.parents >= 1) node.parents.push_back(p1);
      if (step.parents == 2) node.parents.push_back(p2);
      nodes.push_back(node);
    });
    return true;
  });
  return nodes;
}

TEST(GraphTest, OrderTwoIsWalkedInTheWorkedOrder) {
  // In the last row 50 feeds both 52 and 54, and 51 feeds both 53 and 55: the two sinks that share
  // a first parent are written together, so the ids run out of numeric order there.
  const std::vector<NodeRecord> expected = {
      {32, {}}, {33, {}}, {34, {}}, {35, {}},                  // sources
      {36, {32, 34}}, {37, {33, 35}},                          // kind 0
      {38, {37, 36}}, {39, {36, 37}},                          // butterfly
      {40, {38}}, {41, {39}},                                  // kind 1
      {42, {41, 40}}, {43, {40, 41}},                          // butterfly
      {44, {42}}, {45, {43}},                                  // kind 2
      {46, {45, 44}}, {47, {44, 45}},                          // butterfly
      {48, {46}}, {49, {47}},                                  // kind 3
      {50, {49, 48}}, {51, {48, 49}},                          // butterfly
      {52, {50, 32}}, {54, {50, 34}}, {53, {51, 33}}, {55, {51, 35}},  // kind 4
  };
  EXPECT_EQ(walkInWriteOrder(2), expected);

  std::vector<NodeRecord> reference;
  testing::ReferenceWalk(2, [&](const NodeRecord& node) { reference.push_back(node); });
  EXPECT_EQ(reference, expected);
}

TEST(GraphTest, ShapeOfTheProductionGraph) {
  // 2^17 * 18 * 17 = 40108032 lies between 2^25 and 2^26, hence log2 = 26 and a first id of 2^26.
  const GraphShape shape = GraphShape::ForIndex(17);
  EXPECT_EQ(shape.size, 40108032);
  EXPECT_EQ(shape.log2, 26);
  EXPECT_EQ(shape.pow2, 67108864);
  EXPECT_EQ(shape.FileBytes(), 1283457024);

  const GraphShape two = GraphShape::ForIndex(2);
  EXPECT_EQ(two.size, 24);
  EXPECT_EQ(two.pow2, 32);
}

// Steps follow each other without gap or overlap and every parent was
// created earlier, so each slot is written exactly once and read only after.
TEST(GraphTest, EveryOrderWritesEachSlotOnceAndReadsOnlyWrittenSlots) {
  for (int n = 1; n <= 17; ++n) {
    SCOPED_TRACE(n);
    const GraphShape shape = GraphShape::ForIndex(n);
    std::int64_t next = shape.pow2;
    bool parentsWritten = true;
    XiGraphIter(n, [&](const Step& step) {
      EXPECT_EQ(step.first, next);
      // Parent ids are monotone in j per stream; checking the extremes suffices.
      for (std::int64_t j : {std::int64_t{0}, step.count - 1}) {
        for (int p = 1; p <= step.parents; ++p) {
          const std::int64_t parent = p == 1 ? step.Parent1(j) : step.Parent2(j);
          // The bound is step.first, not the node's own id, so a parent inside the same step fails
          // too.
          parentsWritten = parentsWritten && parent >= shape.pow2 && parent < step.first;
        }
      }
      next += step.count;
      return true;
    });
    EXPECT_TRUE(parentsWritten);
    // The formula is spelled out here so that the walk is also checked independently of ForIndex.
    EXPECT_EQ(next - shape.pow2, (std::int64_t{1} << n) * (n + 1) * n);
    EXPECT_EQ(next - shape.pow2, shape.size);
  }
}

// The step decomposition against the plain node-at-a-time walk.
TEST(GraphTest, StepsMatchTheNodeAtATimeWalk) {
  for (int n = 1; n <= 11; ++n) {
    SCOPED_TRACE(n);
    std::vector<NodeRecord> reference;
    testing::ReferenceWalk(n, [&](const NodeRecord& node) { reference.push_back(node); });
    // Equality covers the write order and the hash order of parents, not just the set of nodes.
    ASSERT_EQ(walkInWriteOrder(n), reference);
  }
}

TEST(GraphTest, VariableLengthIdIsZigzagVarintPadded) {
  struct Case {
    std::int64_t n;
    std::vector<std::uint8_t> prefix;
  };
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x02}},
      {63, {0x7e}},
      {64, {0x80, 0x01}},
      {67108864, {0x80, 0x80, 0x80, 0x40}},  // first id of the production graph
      {67108864 + 40108031, {0xfe, 0xff, 0x9f, 0x66}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    // Starts as all zeros, so the comparison covers the padding behind the prefix too.
    Label expected{};
    std::copy(c.prefix.begin(), c.prefix.end(), expected.begin());
    EXPECT_EQ(VariableLengthId(c.n), expected);
  }
}

}  // namespace
}  // namespace tesshash
