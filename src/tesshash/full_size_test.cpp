// The production data file, generated in full and proved by its built-in
// digest. About 1.28 GB of disk for the duration of the test.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tesshash/reference_labeller.h"
#include "tesshash/tesshash.h"

namespace tesshash {
namespace {

namespace fs = std::filesystem;

TEST(FullSizeDatafileTest, GeneratedFileMatchesTheBuiltInDigest) {
  const fs::path dir = testing::FreshTempDir("tesshash_full_size_test");
  const std::string path = (dir / "tesshash.dat").string();

  ProgressQueue progress;
  std::atomic<bool> done{false};
  base::Status status;
  std::thread worker([&] {
    status = EnsureTesshashDatafileWithProgress(path, &progress);
    done = true;
  });
  std::vector<double> fractions;
  while (!done) {
    if (auto f = progress.Take(std::chrono::milliseconds(50))) fractions.push_back(*f);
  }
  worker.join();
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(kTesshashDatafileSize));
  for (std::size_t i = 1; i < fractions.size(); ++i) EXPECT_GE(fractions[i], fractions[i - 1]);

  // Slot 0: SHA3-256(pk || 80 80 80 40 || 28 zero bytes).
  const Label pk = SeedKey();
  std::vector<std::uint8_t> input(pk.begin(), pk.end());
  const std::uint8_t id[32] = {0x80, 0x80, 0x80, 0x40};
  input.insert(input.end(), id, id + 32);
  const Label expected = testing::OpenSslSha3(input.data(), input.size());
  Label first{};
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(first.data()), 32);
  EXPECT_EQ(first, expected);

  // A second call finds the file correct and only verifies it.
  ProgressQueue unused;
  EXPECT_TRUE(EnsureTesshashDatafileWithProgress(path, &unused));
  EXPECT_EQ(unused.Take(std::chrono::milliseconds(0)), std::nullopt);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tesshash
