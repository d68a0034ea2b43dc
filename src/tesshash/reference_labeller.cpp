/*
 * Builds the expected graph and data file in the plainest way, for the tests to compare with.
 * ReferenceWalk emits nodes one at a time from two parallel stacks, calling butterfly for the
 * networks between the other nodes; ReferenceDatafile hashes each node as it is emitted, reading
 * parent labels from the buffer it is filling. That works only because parents are emitted before
 * their children.
 */
#include "tesshash/reference_labeller.h"

#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/platform.h"

namespace tesshash::testing {
namespace {

void butterfly(int m, std::int64_t& counter, const std::function<void(const NodeRecord&)>& visit) {
  if (m == 0) m = 1;
  const std::int64_t levels = 2 * m, width = std::int64_t{1} << m, begin = counter - width;
  for (std::int64_t level = 1; level < levels; ++level) {
    for (std::int64_t i = 0; i < width; ++i) {
      // The shift falls from m - 1 to 0 and rises again, so for m = 2 the three levels use 1, 0,
      // 1. prev is i with that one bit flipped.
      const std::int64_t shift = level > m ? level - m : m - level;
      const std::int64_t prev = ((i >> shift) & 1) ? i - (std::int64_t{1} << shift)
                                                   : i + (std::int64_t{1} << shift);
      // The crossing parent comes before the straight one, which is the node at the same position
      // one level back. With m = 1 and counter 38, the first node is 38 with parents 37 and 36.
      visit({counter, {begin + (level - 1) * width + prev, counter - width}});
      ++counter;
    }
  }
}

}  // namespace

void ReferenceWalk(int n, const std::function<void(const NodeRecord&)>& visit) {
  const GraphShape shape = GraphShape::ForIndex(n);
  std::int64_t counter = shape.pow2;
  for (std::int64_t i = 0; i < (std::int64_t{1} << n); ++i) visit({counter++, {}});
  if (n == 1) {
    butterfly(1, counter, visit);
    return;
  }
  // Entries at equal depth in the two stacks belong together. The back is popped first, so the
  // kinds run 0, 1, 2, 3, 4.
  std::vector<int> orders(5, n);
  std::vector<int> kinds = {4, 3, 2, 1, 0};
  while (!orders.empty()) {
    const int t = orders.back();
    const int g = kinds.back();
    orders.pop_back();
    kinds.pop_back();
    const std::int64_t h = std::int64_t{1} << (t - 1);
    if (g == 0) {
      // Fixed before the loop because counter moves on: the 2^t nodes just created are halved, and
      // node i joins position i of both halves.
      const std::int64_t sources = counter - (std::int64_t{1} << t);
      for (std::int64_t i = 0; i < h; ++i) {
        visit({counter, {sources + i, sources + i + h}});
        ++counter;
      }
    } else if (g <= 3) {
      const std::int64_t first = counter;
      for (std::int64_t i = 0; i < h; ++i) {
        visit({first + i, {first - h + i}});
        ++counter;
      }
    } else {
      const std::int64_t sinks = counter;
      // A graph of order t has 2^t * (t + 1) * t nodes and ends with 2^t sinks, so this steps back
      // to its first source. For t = 2 and sinks = 52 it gives 52 + 4 - 24 = 32.
      const std::int64_t sources = sinks + (std::int64_t{1} << t) - (std::int64_t{1} << t) * (t + 1) * t;
      for (std::int64_t i = 0; i < h; ++i) {
        const std::int64_t a = sinks + i, b = a + h, q = sinks - h + i;
        visit({a, {q, sources + i}});
        visit({b, {q, sources + i + h}});
        counter += 2;
      }
    }
    // For kinds 1 and 2 a graph of order t - 1 follows, with the h nodes just made as its sources.
    // At t = 2 that is order 1, which is a bare butterfly, as in the n == 1 case above.
    if (g == 0 || g == 3 || ((g == 1 || g == 2) && t == 2)) {
      butterfly(t - 1, counter, visit);
    } else if (g == 1 || g == 2) {
      for (int k = 0; k < 5; ++k) orders.push_back(t - 1);
      // Pushed in reverse so that kind 0 is popped first; the whole inner graph is finished before
      // the remaining kinds of order t resume.
      for (int k : {4, 3, 2, 1, 0}) kinds.push_back(k);
    }
  }
}

Label OpenSslSha3(const std::uint8_t* data, std::size_t size) {
  Label out{};
  unsigned int length = 0;
  if (EVP_Digest(data, size, out.data(), &length, EVP_sha3_256(), nullptr) != 1 || length != 32)
    throw std::runtime_error("EVP_Digest failed");
  return out;
}

std::vector<std::uint8_t> ReferenceDatafile(int index, const Label& pk) {
  const GraphShape shape = GraphShape::ForIndex(index);
  std::vector<std::uint8_t> file(static_cast<std::size_t>(shape.FileBytes()));
  ReferenceWalk(index, [&](const NodeRecord& node) {
    std::vector<std::uint8_t> input(pk.begin(), pk.end());
    // V(n): zigzag then 7-bit groups, least significant first, zero-padded to 32.
    std::uint64_t z = static_cast<std::uint64_t>(node.id) * 2;
    std::vector<std::uint8_t> v;
    // The high bit marks that more groups follow: id 32 doubles to 64 and takes the single byte
    // 0x40, id 64 doubles to 128 and takes 0x80, 0x01.
    do {
      std::uint8_t byte = z & 0x7f;
      z >>= 7;
      if (z) byte |= 0x80;
      v.push_back(byte);
    } while (z);
    v.resize(32, 0);
    input.insert(input.end(), v.begin(), v.end());
    for (std::int64_t parent : node.parents) {
      // Clearing the pow2 bit turns an id into its slot: with pow2 = 32, id 33 is slot 1, at byte
      // 32.
      const std::uint8_t* label = file.data() + 32 * (parent & ~shape.pow2);
      input.insert(input.end(), label, label + 32);
    }
    const Label label = OpenSslSha3(input.data(), input.size());
    std::memcpy(file.data() + 32 * (node.id & ~shape.pow2), label.data(), 32);
  });
  return file;
}

std::string Hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

std::string Sha256Hex(const std::vector<std::uint8_t>& data) {
  std::uint8_t digest[32];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return Hex(digest, length);
}

std::string FreshTempDir(const std::string& name) {
  std::random_device random;
  const auto dir = std::filesystem::temp_directory_path() /
                   (name + "_" + std::to_string(random()) + std::to_string(random()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return platform::PathToUtf8(dir);
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
  // A file that cannot be opened yields an empty vector, not an error.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tesshash::testing
