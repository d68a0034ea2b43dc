/*
 * Compares both hash paths with OpenSSL on random messages and checks the seed key against a
 * direct hash of its text. Each round lays the messages of a batch end to end in one buffer: the
 * batch call sees them as pointers to parts, OpenSSL as contiguous bytes.
 */
#include "tesshash/keccak.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tesshash/reference_labeller.h"
#include "tesshash/tesshash.h"

namespace tesshash {
namespace {

class KeccakTest : public ::testing::TestWithParam<KeccakPath> {};

// Random messages of one to four 32-byte parts (the 64-, 96- and 128-byte
// messages of the graph and the 32-byte seed), hashed in batches of every
// width, against OpenSSL.
TEST_P(KeccakTest, MatchesOpenSslOnRandomMessages) {
  if (!KeccakPathAvailable(GetParam())) GTEST_SKIP() << "processor lacks this path";
  // The constant seed makes each run draw the same messages, so a failure can be repeated.
  std::mt19937_64 random(20240601);
  for (int round = 0; round < 200; ++round) {
    for (int partCount = 1; partCount <= 4; ++partCount) {
      for (int lanes = 1; lanes <= 4; ++lanes) {
        std::vector<std::uint8_t> messages(static_cast<std::size_t>(lanes) * partCount * 32);
        for (auto& byte : messages) byte = static_cast<std::uint8_t>(random());
        std::vector<const std::uint8_t*> parts;
        // Pointers go in message by message, as the batch call expects. With three parts, part 2
        // of message 1 is entry 5 and starts at byte 160.
        for (int i = 0; i < lanes; ++i)
          for (int k = 0; k < partCount; ++k)
            parts.push_back(messages.data() + (i * partCount + k) * 32);
        // Sized in full before the output pointers are taken, since a later reallocation would
        // leave them dangling.
        std::vector<Label> digests(static_cast<std::size_t>(lanes));
        std::vector<std::uint8_t*> out;
        for (auto& d : digests) out.push_back(d.data());

        Sha3ShortBatch(GetParam(), partCount, parts.data(), out.data(), lanes);

        for (int i = 0; i < lanes; ++i) {
          const Label expected =
              testing::OpenSslSha3(messages.data() + i * partCount * 32, partCount * 32);
          ASSERT_EQ(digests[i], expected) << "parts " << partCount << " lanes " << lanes
                                          << " lane " << i;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, KeccakTest,
                         ::testing::Values(KeccakPath::kPortable, KeccakPath::kAvx2),
                         [](const auto& info) {
                           // Names the instances by path in the test output, where the default
                           // would be a bare index.
                           return info.param == KeccakPath::kPortable ? "Portable" : "Avx2";
                         });

TEST(SeedKeyTest, IsSha3OfTheSeedText) {
  // The text is 32 bytes long, and size() leaves the terminating null out of the hash.
  const std::string seed = "Tesshash Proof-of-Space Datafile";
  EXPECT_EQ(SeedKey(), testing::OpenSslSha3(reinterpret_cast<const std::uint8_t*>(seed.data()),
                                            seed.size()));
}

}  // namespace
}  // namespace tesshash
