#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "kvstore/store_testing.h"

namespace kvstore {
namespace {

TEST_F(StoreTest, AFailedWriteLeavesTheOldValueInMemoryAndOnDisk) {
  auto store = Store::Open(path_, quiet());
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Update([](Tx& tx) { tx.Set("pool", "3"); }));
  std::string before = readFile();

  // A file-size limit just above the current size makes the next append fail.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit tight = old;
  // Only the soft limit drops, so it can be raised again below. At most ten bytes of the new
  // records fit, so any part written has to be removed again.
  tight.rlim_cur = before.size() + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto status = (*store)->Update([](Tx& tx) {
    tx.Set("pool", "5");
    tx.Set("debugging", std::string(100, '1'));
  });
  setrlimit(RLIMIT_FSIZE, &old);

  EXPECT_FALSE(status);
  EXPECT_EQ((*store)->Get("pool"), "3");
  EXPECT_EQ((*store)->Get("debugging"), std::nullopt);
  EXPECT_EQ(readFile(), before) << "no partial record may stay behind";
  ASSERT_TRUE((*store)->Update([](Tx& tx) { tx.Set("pool", "4"); }));
  store->reset();
  auto again = Store::Open(path_, quiet());
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ((*again)->Get("pool"), "4");
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The store holds the metrics token and the wallet's records: under the
// usual umask, a new store, one left readable by an older version and the
// file a compaction writes are all the owner's alone.
TEST_F(StoreTest, TheFileIsItsOwnersAloneFromOpenThroughCompaction) {
  const mode_t umaskBefore = ::umask(022);
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "left readable by an older version" : "new");
    std::filesystem::remove(path_);
    if (existing) {
      writeFile(EncodeRecord({"set", "pool", "3"}));
      ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
    }
    Options o = quiet();
    o.compactMinSize = 100;
    auto store = Store::Open(path_, o);
    ASSERT_TRUE(store) << store.error().text;
    EXPECT_EQ(modeOf(path_), 0600u);
    for (int i = 0; i < 50; i++) ASSERT_TRUE((*store)->Update([&](Tx& tx) { tx.Set("pool", std::to_string(i)); }));
    (*store)->RunMaintenance();
    ASSERT_EQ(readFile(), EncodeRecord({"set", "pool", "49"})) << "compacted";
    EXPECT_EQ(modeOf(path_), 0600u) << "after compaction";
  }
  ::umask(umaskBefore);
}

}  // namespace
}  // namespace kvstore
