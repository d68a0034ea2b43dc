/*
 * Makes a store append fail through the process's file-size limit, checks that memory and file
 * keep their earlier state, and then that the same store still takes and persists an update.
 */
#include <sys/resource.h>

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

}  // namespace
}  // namespace kvstore
