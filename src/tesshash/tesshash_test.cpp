#include "tesshash/tesshash.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "tesshash/keccak.h"
#include "tesshash/reference_labeller.h"

namespace tesshash {
namespace {

namespace fs = std::filesystem;

class RecordingSink : public ProgressSink {
 public:
  void Put(double fraction) override { fractions.push_back(fraction); }
  void PutVerifying(double fraction) override { verifying.push_back(fraction); }
  std::vector<double> fractions;
  std::vector<double> verifying;
};

void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  // Truncation matters where a longer file is already there: its tail would otherwise survive
  // behind the new bytes.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Progress a person can follow: it starts at 0, only rises, and ends full.
void expectRisingFractions(const std::vector<double>& fractions) {
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.front(), 0.0);
  for (std::size_t i = 0; i < fractions.size(); ++i) {
    EXPECT_GE(fractions[i], 0.0);
    EXPECT_LE(fractions[i], 1.0);
    if (i > 0) {
      EXPECT_GE(fractions[i], fractions[i - 1]);
    }
  }
  EXPECT_EQ(fractions.back(), 1.0);
}

class DatafileTest : public ::testing::Test {
 protected:
  static constexpr int kIndex = 6;

  static void SetUpTestSuite() {
    // Computed once because the tests only read it; one that needs altered bytes must work on a
    // copy.
    reference_ = new std::vector<std::uint8_t>(testing::ReferenceDatafile(kIndex, SeedKey()));
  }
  static void TearDownTestSuite() {
    delete reference_;
    reference_ = nullptr;
  }

  void SetUp() override {
    dir_ = testing::FreshTempDir("tesshash_test");
    path_ = (dir_ / "tesshash.dat").string();
    // Reports as often as the reporter can run, so even a short generation shows them.
    kind_ = DatafileKind{.index = kIndex,
                         .expectedDigest = testing::Sha256Hex(*reference_),
                         .generate = {.threads = 3, .minSharedBatches = 1,
                                      .reportInterval = std::chrono::milliseconds(0)}};
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::vector<std::uint8_t>* reference_;
  fs::path dir_;
  std::string path_;
  DatafileKind kind_;
};

std::vector<std::uint8_t>* DatafileTest::reference_ = nullptr;

// The parallel generator against the node-at-a-time labeller, across orders
// (ring wrap-around, old parents read back from the file) and ways of running.
TEST_F(DatafileTest, GeneratorMatchesTheReferenceLabeller) {
  struct Way {
    int threads;
    int minBatches;
    KeccakPath path;
  };
  std::vector<Way> ways = {{1, 0, KeccakPath::kPortable}, {4, 1, KeccakPath::kPortable}};
  // forcePath below imposes the chosen path, so the AVX2 ways are added only where the processor
  // can run them. That makes 8 orders times 2 or 4 ways, 16 or 32 generations.
  if (KeccakPathAvailable(KeccakPath::kAvx2)) {
    ways.push_back({1, 0, KeccakPath::kAvx2});
    ways.push_back({5, 1, KeccakPath::kAvx2});
  }
  for (int index = 1; index <= 8; ++index) {
    const auto expected = testing::ReferenceDatafile(index, SeedKey());
    for (const Way& way : ways) {
      SCOPED_TRACE(::testing::Message() << "index " << index << " threads " << way.threads
                                        << " path " << static_cast<int>(way.path));
      // Without this, the comparison could pass on the bytes left by the previous way.
      fs::remove(path_);
      // Tied to the thread count so that both settings are covered: the single-threaded ways run
      // without reading back, the others with it.
      const bool readBack = way.threads > 1;
      auto generation = NewGraph(index, path_, SeedKey(), nullptr, nullptr,
                                 {.threads = way.threads, .minSharedBatches = way.minBatches,
                                  .forcePath = true, .path = way.path, .readBack = readBack});
      ASSERT_TRUE(generation);
      EXPECT_TRUE(generation->generated);
      ASSERT_EQ(testing::ReadFile(path_), expected);
      if (readBack) {
        ASSERT_TRUE(generation->readBackDigest);
        EXPECT_EQ(testing::Hex(generation->readBackDigest->data(), 32), testing::Sha256Hex(expected));
      }
    }
  }
}

// Rebuilds the first label by hand as the SHA3-256 of the seed key followed by the id. OpenSSL
// does the hashing, so an error in the project's own Keccak code cannot hide on both sides.
TEST_F(DatafileTest, FirstSlotIsTheSeedKeyWithTheFirstId) {
  ASSERT_TRUE(EnsureDatafile(path_, kind_, nullptr, nullptr));
  const GraphShape shape = GraphShape::ForIndex(kIndex);
  const Label pk = SeedKey();
  std::vector<std::uint8_t> input(pk.begin(), pk.end());
  const Label id = VariableLengthId(shape.pow2);
  input.insert(input.end(), id.begin(), id.end());
  const auto file = testing::ReadFile(path_);
  // Also guards the comparison below, which reads a whole label from the start of the file.
  ASSERT_EQ(file.size(), static_cast<std::size_t>(shape.FileBytes()));
  const Label expected = testing::OpenSslSha3(input.data(), input.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.begin()));
}

TEST_F(DatafileTest, MissingFileIsGeneratedWithProgressAndVerified) {
  RecordingSink progress;
  ASSERT_TRUE(EnsureDatafile(path_, kind_, &progress, nullptr));
  EXPECT_EQ(testing::ReadFile(path_), *reference_);
  expectRisingFractions(progress.fractions);
  // Read back as it was written: no second pass to report.
  EXPECT_TRUE(progress.verifying.empty());
}

// A generation shorter than the report interval still ends its bar: the
// timed reports stop wherever the last one fell.
TEST_F(DatafileTest, GenerationReportsItsEndWhateverTheInterval) {
  DatafileKind kind = kind_;
  kind.generate.reportInterval = std::chrono::hours(1);
  RecordingSink progress;
  ASSERT_TRUE(EnsureDatafile(path_, kind, &progress, nullptr));
  EXPECT_EQ(progress.fractions, (std::vector<double>{0.0, 1.0}));
}

TEST_F(DatafileTest, CorrectFileIsOnlyVerified) {
  writeFile(path_, *reference_);
  const auto before = fs::last_write_time(path_);
  RecordingSink progress;
  ASSERT_TRUE(EnsureDatafile(path_, kind_, &progress, nullptr));
  EXPECT_TRUE(progress.fractions.empty());
  EXPECT_EQ(progress.verifying, (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(fs::last_write_time(path_), before);
  EXPECT_EQ(testing::ReadFile(path_), *reference_);
}

// A file larger than one report step: verification reports at its start,
// after each step read and at its end.
TEST_F(DatafileTest, VerificationReportsAsItReads) {
  const DatafileKind kind{.index = 13, .expectedDigest = std::string(64, '0'), .generate = {}};
  const std::int64_t size = GraphShape::ForIndex(kind.index).FileBytes();
  ASSERT_GT(size, kVerifyReportBytes);
  {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.seekp(size - 1);
    out.put('\0');
  }
  RecordingSink progress;
  auto status = VerifyDatafile(path_, kind, &progress);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text.starts_with("Generated file has wrong hash: "));
  expectRisingFractions(progress.verifying);
  EXPECT_EQ(progress.verifying.size(), static_cast<std::size_t>(size / kVerifyReportBytes) + 2);
  EXPECT_TRUE(progress.fractions.empty());
}

TEST_F(DatafileTest, DamagedFileIsDeletedRegeneratedAndVerified) {
  struct Damage {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> apply;
  };
  const Damage damages[] = {
      {"truncated", [](auto& bytes) { bytes.resize(bytes.size() / 3); }},
      {"empty", [](auto& bytes) { bytes.clear(); }},
      {"one bit flipped", [](auto& bytes) { bytes[bytes.size() / 2] ^= 0x10; }},
      {"one byte too many", [](auto& bytes) { bytes.push_back(0); }},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    auto bytes = *reference_;
    damage.apply(bytes);
    writeFile(path_, bytes);
    RecordingSink progress;
    ASSERT_TRUE(EnsureDatafile(path_, kind_, &progress, nullptr));
    EXPECT_EQ(testing::ReadFile(path_), *reference_);
    expectRisingFractions(progress.verifying);
    expectRisingFractions(progress.fractions);
  }
}

TEST_F(DatafileTest, WrongDigestAfterRegenerationIsReported) {
  DatafileKind kind = kind_;
  // Well-formed hex, decoded to 32 bytes of 0xaa, so the message can print it back in full. Both
  // generations fail against it, and the error comes from the second verification.
  kind.expectedDigest = std::string(64, 'a');
  RecordingSink progress;
  auto status = EnsureDatafile(path_, kind, &progress, nullptr);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "Generated file has wrong hash: " + testing::Sha256Hex(*reference_) +
                                     " vs " + std::string(64, 'a'));
  EXPECT_FALSE(progress.fractions.empty());
}

// Three bytes are hashed like any other file, so a wrong length shows up as a wrong hash. A path
// that cannot be opened ends before any hashing, with a different error.
TEST_F(DatafileTest, VerificationNamesBothDigests) {
  writeFile(path_, {1, 2, 3});
  auto status = VerifyDatafile(path_, kind_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "Generated file has wrong hash: " +
                                     testing::Sha256Hex({1, 2, 3}) + " vs " + kind_.expectedDigest);
  EXPECT_TRUE(VerifyDatafile((dir_ / "absent").string(), kind_).error().text.starts_with(
      "Could not open "));
}

TEST_F(DatafileTest, UnremovableDirectoryInPlaceGivesTheReadError) {
  // The entry inside is what makes the directory unremovable; an empty one would be deleted and
  // replaced by a generated file. As the path stays occupied, no generation starts and the second
  // verification repeats the read error.
  fs::create_directories(fs::path(path_) / "keep");
  RecordingSink progress;
  auto status = EnsureDatafile(path_, kind_, &progress, nullptr);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "Could not read " + path_ + ": Is a directory");
  EXPECT_TRUE(progress.fractions.empty());
}

TEST_F(DatafileTest, FileThatCannotBeCreatedGivesTheSystemReason) {
  // The parent directory does not exist, so generation itself fails and EnsureDatafile returns
  // that error without verifying or trying again.
  const std::string path = (dir_ / "missing" / "tesshash.dat").string();
  auto status = EnsureDatafile(path, kind_, nullptr, nullptr);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "Could not create " + path + ": No such file or directory");
}

// These functions use the production kind, so the existing file is also what keeps the test from
// generating the full-size one. Its three bytes are wrong, yet both calls succeed because neither
// verifies.
TEST_F(DatafileTest, MakeLeavesAnExistingPathAlone) {
  writeFile(path_, {9, 9, 9});
  RecordingSink progress;
  EXPECT_TRUE(MakeTesshashDatafileWithProgress(path_, &progress));
  EXPECT_TRUE(MakeTesshashDatafileIfNotExistsWithProgress(path_, &progress));
  EXPECT_EQ(testing::ReadFile(path_), (std::vector<std::uint8_t>{9, 9, 9}));
  EXPECT_TRUE(progress.fractions.empty());
}

TEST_F(DatafileTest, CancelledGenerationLeavesAPartialFileThatIsReplacedLater) {
  // Set before the start, so the result does not depend on timing.
  const std::atomic<bool> cancel{true};
  auto status = EnsureDatafile(path_, kind_, nullptr, &cancel);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "Tesshash data file generation was cancelled");
  ASSERT_TRUE(fs::exists(path_));
  EXPECT_LT(fs::file_size(path_), reference_->size());

  // The partial file now counts as present: it fails verification, is deleted and is generated in
  // full.
  ASSERT_TRUE(EnsureDatafile(path_, kind_, nullptr, nullptr));
  EXPECT_EQ(testing::ReadFile(path_), *reference_);
}

// Helpers fall asleep between wide steps and are woken for each one and at
// the end; a wake-up lost on the way (as std::atomic::wait loses them where
// the library has no futex) leaves the generation waiting for ever.
TEST_F(DatafileTest, ManyGenerationsWakeTheirSleepingHelpersEveryTime) {
  const auto expected = testing::ReferenceDatafile(4, SeedKey());
  // A lost wake-up shows as a hang, not as a failed expectation, and depends on timing; hence many
  // short runs with more helpers than so small a graph needs.
  for (int run = 0; run < 300; ++run) {
    fs::remove(path_);
    auto generation = NewGraph(4, path_, SeedKey(), nullptr, nullptr, {.threads = 8, .minSharedBatches = 1});
    ASSERT_TRUE(generation) << "run " << run;
    ASSERT_EQ(testing::ReadFile(path_), expected) << "run " << run;
  }
}

// Someone removes the file while it is being generated: the digest of what
// was written must not vouch for a path that no longer holds it.
TEST_F(DatafileTest, FileRemovedDuringGenerationIsNotTakenAsVerified) {
  constexpr int kLargerIndex = 12;  // long enough to be caught part-way
  DatafileKind kind{.index = kLargerIndex, .expectedDigest = {}, .generate = {.threads = 2}};
  {
    // The expected digest comes from an undisturbed run of the generator itself, at a second path
    // that the sink does not touch.
    const std::string model = (dir_ / "model.dat").string();
    ASSERT_TRUE(NewGraph(kLargerIndex, model, SeedKey(), nullptr, nullptr, kind.generate));
    kind.expectedDigest = testing::Sha256Hex(testing::ReadFile(model));
  }
  const auto fullSize = static_cast<std::uintmax_t>(GraphShape::ForIndex(kLargerIndex).FileBytes());

  // The first report comes as the generation starts, and the reporter waits
  // for it: remove the file once it is partly written.
  class RemovingSink : public ProgressSink {
   public:
    RemovingSink(std::string path, std::uintmax_t fullSize) : path_(std::move(path)), fullSize_(fullSize) {}
    void Put(double) override {
      // Only the first report acts. The second generation reports to the same sink and must be
      // left to finish.
      if (std::exchange(tried_, true)) return;
      for (;;) {
        std::error_code ec;
        const auto size = fs::file_size(path_, ec);
        // An error means the file is not there yet, and size 0 that nothing is written yet; both
        // lead to another try. At full size the chance has passed, and the loop ends without
        // removing anything.
        if (!ec && size > 0 && size < fullSize_) {
          removed = fs::remove(path_, ec);
          return;
        }
        if (!ec && size == fullSize_) return;
        std::this_thread::yield();
      }
    }
    bool removed = false;

   private:
    std::string path_;
    std::uintmax_t fullSize_;
    bool tried_ = false;
  } sink(path_, fullSize);

  const auto status = EnsureDatafile(path_, kind, &sink, nullptr);
  // A machine busy elsewhere may let the whole generation pass before the
  // file is seen part-way; then there is nothing to judge.
  if (!sink.removed) GTEST_SKIP() << "the generation ended before the file could be removed";
  ASSERT_TRUE(status) << status.error().text;
  // The status alone could not tell: had the digest of the removed file been accepted, it would be
  // a success with nothing at the path.
  ASSERT_TRUE(fs::exists(path_));
  EXPECT_EQ(testing::Sha256Hex(testing::ReadFile(path_)), kind.expectedDigest);
}

// The caller's side: a worker runs the operation while this thread takes
// progress from the one-slot queue until the worker is done.
TEST_F(DatafileTest, ProgressQueueCarriesReportsToAnotherThread) {
  ProgressQueue progress;
  std::atomic<bool> done{false};
  base::Status status;
  std::thread worker([&] {
    status = EnsureDatafile(path_, kind_, &progress, nullptr);
    done = true;
  });
  std::vector<double> fractions;
  while (!done) {
    if (auto f = progress.Take(std::chrono::milliseconds(5))) fractions.push_back(*f);
  }
  worker.join();
  ASSERT_TRUE(status);
  expectRisingFractions(fractions);
}

TEST(ProgressQueueTest, PutWaitsForRoomAndCloseReleasesIt) {
  ProgressQueue queue;
  queue.Put(0.25);
  std::thread putter([&] { queue.Put(0.5); });  // waits while 0.25 is untaken
  // Holds whether or not the other thread has reached its Put, since 0.5 cannot enter while 0.25
  // is in the slot. The long timeouts turn a lost wake-up into a failure instead of a hang.
  EXPECT_EQ(queue.Take(std::chrono::milliseconds(10000)), 0.25);
  EXPECT_EQ(queue.Take(std::chrono::milliseconds(10000)), 0.5);
  putter.join();

  queue.Put(1.0);
  std::thread blocked([&] { queue.Put(2.0); });
  // The outcome is the same if `blocked` has not started waiting yet: its Put then finds the queue
  // closed and drops 2.0 as well.
  queue.Close();
  blocked.join();  // released by Close; its value is dropped
  queue.Put(3.0);  // returns at once
  // Close does not empty the slot, so 1.0 is still there. A zero timeout only looks, and the next
  // call shows that neither 2.0 nor 3.0 got in.
  EXPECT_EQ(queue.Take(std::chrono::milliseconds(0)), 1.0);
  EXPECT_EQ(queue.Take(std::chrono::milliseconds(0)), std::nullopt);
}

}  // namespace
}  // namespace tesshash
