#pragma once

// Test helpers: the graph walked one node at a time with two plain stacks,
// exactly as the algorithm is stated, and labelled with OpenSSL's SHA3-256.
// Slow and simple, it is the yardstick for the parallel generator.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tesshash/graph.h"

namespace tesshash::testing {

struct NodeRecord {
  std::int64_t id;
  std::vector<std::int64_t> parents;  // in hash order
  bool operator==(const NodeRecord&) const = default;
};

// Every node of the graph of order `index`, in creation order.
void ReferenceWalk(int index, const std::function<void(const NodeRecord&)>& visit);

// SHA3-256 by OpenSSL.
Label OpenSslSha3(const std::uint8_t* data, std::size_t size);

// The whole data file of order `index` under the seed key `pk`.
std::vector<std::uint8_t> ReferenceDatafile(int index, const Label& pk);

std::string Hex(const std::uint8_t* data, std::size_t size);
std::string Sha256Hex(const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> ReadFile(const std::string& path);

// A new, empty folder under the system's temporary folder, unique to this run.
std::string FreshTempDir(const std::string& name);

}  // namespace tesshash::testing
