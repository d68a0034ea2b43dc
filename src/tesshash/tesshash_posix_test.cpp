// A disk that fills up mid-write, made real with the system's file-size limit:
// writes beyond it come back short and then fail with EFBIG.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include "tesshash/reference_labeller.h"
#include "tesshash/tesshash.h"

namespace tesshash {
namespace {

namespace fs = std::filesystem;

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previousHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit saved_{};
  sighandler_t previousHandler_{};
};

TEST(DatafileWriteFailureTest, ShortWriteEndsGenerationWithTheSystemReason) {
  const fs::path dir = testing::FreshTempDir("tesshash_short_write_test");
  const std::string path = (dir / "tesshash.dat").string();
  // Order 8 makes a 589,824-byte file; 100,000 bytes is not a multiple of any piece.
  DatafileKind kind{.index = 8, .expectedDigest = std::string(64, '0'),
                    .generate = {.threads = 2, .minSharedBatches = 1}};

  base::Status status;
  {
    FileSizeLimit limit(100000);
    status = EnsureDatafile(path, kind, nullptr, nullptr);
  }
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "Could not write " + path + ": File too large");
  EXPECT_FALSE(fs::exists(path)) << "the partial file is removed";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tesshash
