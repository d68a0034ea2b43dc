/*
 * Tests the store through its file: some tests compare the exact bytes that transactions append,
 * others plant bytes and check what Open makes of them. Destroying a store and opening the same
 * path again shows what survives a restart. The options come from quiet(), which turns the
 * background task off, so expiry and compaction passes run just where a test calls RunMaintenance,
 * and the file's content at each step is predictable.
 */
#include "kvstore/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>

#include "kvstore/store_testing.h"
#include "platform/platform.h"
#include "platform/test_support.h"

namespace kvstore {
namespace {

TEST_F(StoreTest, SettingAValueAppendsOneSetRecord) {
  auto store = Store::Open(path_, quiet());
  ASSERT_TRUE(store) << store.error().text;
  ASSERT_TRUE((*store)->Update([](Tx& tx) { tx.Set("testnet", "1"); }));
  EXPECT_EQ(readFile(), kSetTestnet);
  // The header "*3" takes 4 bytes with its line end, then "set" 4 + 5, "testnet" 4 + 9 and "1" 4 +
  // 3, which makes 33.
  EXPECT_EQ(readFile().size(), 33u);
  // Setting the same value again still appends.
  ASSERT_TRUE((*store)->Update([](Tx& tx) { tx.Set("testnet", "1"); }));
  EXPECT_EQ(readFile(), kSetTestnet + kSetTestnet);
  // A transaction that changes nothing writes nothing.
  ASSERT_TRUE((*store)->Update([](Tx& tx) { (void)tx.Get("testnet"); }));
  EXPECT_EQ(readFile().size(), 66u);
}

// The value contains text that looks like record syntax, so a loader that searched for line ends
// instead of counting the announced bytes would split it in the wrong place.
TEST_F(StoreTest, ValuesAreStoredByteForByteAndReloaded) {
  // Line ends and the byte 0x1A, which ends a text-mode read on Windows.
  const std::string tricky = "line\r\nbreak $3\r\n*1\r\n\xC3\xA9\x1a and\n";
  {
    auto store = Store::Open(path_, quiet());
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Update([&](Tx& tx) {
      tx.Set("a", tricky);
      tx.Set("b", "first");
      tx.Set("b", "last");  // one record with the last value
      tx.Set("gone", "x");
      tx.Delete("gone");
    }));
  }
  auto store = Store::Open(path_, quiet());
  ASSERT_TRUE(store) << store.error().text;
  EXPECT_EQ((*store)->Get("a"), tricky);
  EXPECT_EQ((*store)->Get("b"), "last");
  EXPECT_EQ((*store)->Get("gone"), std::nullopt);
  // A transaction keeps one pending change per key and writes its records when it ends, so a value
  // overwritten within it never reaches the file.
  EXPECT_EQ(readFile().find("first"), std::string::npos);
}

// One planted tail for the file, put after a complete record.
struct LoadCase {
  const char* name;
  std::string content;
  std::string error;  // empty: loads
};

TEST_F(StoreTest, DamagedFilesFailWithTheirReasonAndAreMovedAside) {
  // Each case breaks one rule of the format while the bytes needed to notice it are present, which
  // separates damage from a file that merely ends too early. The "seconds" case spells its marker
  // "EX" and still gets as far as the number, since letter case does not matter there.
  const LoadCase cases[] = {
      {"no array marker", "x", "invalid database"},
      {"no element marker", "*1\r\n#7\r\nflushdb\r\n", "invalid database"},
      {"count not a number", "*3x\r\n", "invalid database"},
      {"count without carriage return", "*1\n$7\r\nflushdb\r\n", "invalid database"},
      {"empty count", "*\r\n", "invalid database"},
      {"length not a number", "*1\r\n$-7\r\nflushdb\r\n", "invalid database"},
      {"bytes not followed by line end", "*1\r\n$7\r\nflushdbXX", "invalid database"},
      {"unknown kind", "*2\r\n$3\r\nget\r\n$1\r\na\r\n", "invalid database"},
      {"set with four elements", "*4\r\n$3\r\nset\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n", "invalid database"},
      {"five elements without ex",
       "*5\r\n$3\r\nset\r\n$1\r\na\r\n$1\r\nb\r\n$2\r\npx\r\n$2\r\n10\r\n", "invalid database"},
      {"del with three elements", "*3\r\n$3\r\ndel\r\n$1\r\na\r\n$1\r\nb\r\n", "invalid database"},
      {"seconds not a number", "*5\r\n$3\r\nset\r\n$1\r\na\r\n$1\r\nb\r\n$2\r\nEX\r\n$2\r\n1x\r\n",
       "strconv.Atoi: parsing \"1x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The valid first record makes the check on "testnet" below meaningful: nothing read before
    // the damage may reappear in the fresh store.
    writeFile(kSetTestnet + c.content);
    auto store = Store::Open(path_, quiet());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text, c.error);
    EXPECT_FALSE(fs::exists(path_)) << "the damaged file must be moved aside";
    EXPECT_TRUE(fs::exists(path_ + ".damaged"));
    auto fresh = Store::Open(path_, quiet());
    ASSERT_TRUE(fresh) << "the next start works with an empty store";
    EXPECT_EQ((*fresh)->Get("testnet"), std::nullopt);
    // Closes the new store before its file is deleted; both files must go so that the next case
    // starts in an empty folder.
    fresh->reset();
    fs::remove(path_);
    fs::remove(path_ + ".damaged");
  }
}

// Each tail is the beginning of a valid record, cut at a different point of the parse. Unlike
// damage, this must not fail the open: the complete records before it stay usable.
TEST_F(StoreTest, ATornLastRecordIsCutOffAndTheRestLoads) {
  const std::string whole = kSetTestnet;
  const LoadCase cases[] = {
      {"inside the array header", "*3", "unexpected EOF"},
      {"header without line feed", "*3\r", "unexpected EOF"},
      {"before the first length line", "*3\r\n", "EOF"},
      {"inside a length line", "*3\r\n$3", "EOF"},
      {"no byte of the element", "*3\r\n$3\r\n", "EOF"},
      {"inside the element bytes", "*3\r\n$3\r\nse", "unexpected EOF"},
      {"last line end missing", "*3\r\n$3\r\nset\r\n$1\r\nb\r\n$1\r\n2", "unexpected EOF"},
      {"last line feed missing", "*3\r\n$3\r\nset\r\n$1\r\nb\r\n$1\r\n2\r", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(whole + c.content);
    auto store = Store::Open(path_, quiet());
    ASSERT_TRUE(store) << store.error().text;
    EXPECT_EQ((*store)->Get("testnet"), "1");
    EXPECT_EQ((*store)->Get("b"), std::nullopt);
    EXPECT_EQ(readFile(), whole) << "the torn record is truncated away";
    std::ifstream torn(path_ + ".torn", std::ios::binary);
    std::stringstream kept;
    kept << torn.rdbuf();
    // The ".torn" file is not removed between the cases, so an exact match also shows that a new
    // cut replaces the bytes kept from the previous one.
    EXPECT_EQ(kept.str(), c.content) << "the cut bytes are kept beside the store";
    // Appending after the cut proves that writing resumes at the record boundary. Leftover bytes
    // in front of the new record would make the next load fail or misread it.
    ASSERT_TRUE((*store)->Update([](Tx& tx) { tx.Set("pool", "3"); }));
    store->reset();
    auto again = Store::Open(path_, quiet());
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->Get("pool"), "3");
  }
}

TEST_F(StoreTest, LoadAppliesRecordKindsInOrder) {
  auto rec = [](std::initializer_list<std::string_view> e) { return EncodeRecord(e); };
  // "a" and "b" precede the flush and must vanish, while "c" follows it and stays. The empty array
  // "*0" is skipped without error, and the record kinds and "ex" are accepted in any letter case.
  writeFile(rec({"set", "a", "1"}) + rec({"set", "b", "2"}) + "*0\r\n" + rec({"FLUSHDB"}) +
            rec({"SeT", "c", "3"}) + rec({"set", "d", "4"}) + rec({"DEL", "d"}) +
            rec({"set", "e", "5", "ex", "3600"}) + rec({"set", "f", "6", "EX", "100"}));
  // Written half an hour ago: "e" still has half an hour left, "f" has expired.
  fs::last_write_time(path_, fs::file_time_type::clock::now() - std::chrono::minutes(30));
  auto store = Store::Open(path_, quiet());
  ASSERT_TRUE(store) << store.error().text;
  EXPECT_EQ((*store)->Get("a"), std::nullopt);
  EXPECT_EQ((*store)->Get("b"), std::nullopt);
  EXPECT_EQ((*store)->Get("c"), "3");
  EXPECT_EQ((*store)->Get("d"), std::nullopt);
  EXPECT_EQ((*store)->Get("e"), "5");
  EXPECT_EQ((*store)->Get("f"), std::nullopt);
}

TEST_F(StoreTest, CompactionRewritesLiveKeysOnceTheFileHasDoubled) {
  Options o = quiet();
  o.compactMinSize = 2000;
  auto store = Store::Open(path_, o);
  ASSERT_TRUE(store);
  // A record for "pool" takes 30 bytes with a one-digit value and 31 with two digits, so these
  // twenty make 10 * 30 + 10 * 31 = 610 bytes, below the minimum of 2000.
  for (int i = 0; i < 20; i++) ASSERT_TRUE((*store)->Update([&](Tx& tx) { tx.Set("pool", std::to_string(i)); }));
  (*store)->RunMaintenance();
  EXPECT_GT(readFile().size(), 500u) << "below the threshold nothing is rewritten";
  // These add 10 * 30 + 90 * 31 = 3090 bytes. With the 610 before and 33 for "testnet" the file
  // reaches 3733, above the minimum and more than double its size at the load, which was zero.
  for (int i = 0; i < 100; i++) ASSERT_TRUE((*store)->Update([&](Tx& tx) { tx.Set("pool", std::to_string(i)); }));
  ASSERT_TRUE((*store)->Update([](Tx& tx) { tx.Set("testnet", "1"); }));
  (*store)->RunMaintenance();
  // One record per live key remains, in key order, with none of the overwritten values.
  EXPECT_EQ(readFile(), EncodeRecord({"set", "pool", "99"}) + kSetTestnet);
  // The temporary file must not outlive a successful compaction.
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  // Appends after the compaction go to the new file.
  ASSERT_TRUE((*store)->Update([](Tx& tx) { tx.Set("pool", "2"); }));
  store->reset();
  auto again = Store::Open(path_, quiet());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Get("pool"), "2");
  EXPECT_EQ((*again)->Get("testnet"), "1");
}

TEST_F(StoreTest, ExpiredKeysVanishAndAreDeletedByMaintenance) {
  auto store = Store::Open(path_, quiet());
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Update([](Tx& tx) {
    // A lifetime of zero has already run out when the transaction ends, which tests expiry without
    // waiting.
    tx.SetWithExpiry("session", "x", std::chrono::seconds(0));
    tx.SetWithExpiry("later", "y", std::chrono::seconds(3600));
  }));
  // Get hides an expired key by itself; it does not depend on maintenance having removed it.
  EXPECT_EQ((*store)->Get("session"), std::nullopt);
  EXPECT_EQ((*store)->Get("later"), "y");
  // The record carries the seconds as given, not a computed end time.
  EXPECT_NE(readFile().find("$2\r\nex\r\n$4\r\n3600\r\n"), std::string::npos);
  (*store)->RunMaintenance();
  // The removal is appended as a record too, so that the file's own history says the key is gone.
  EXPECT_NE(readFile().find(EncodeRecord({"del", "session"})), std::string::npos);
}

TEST_F(StoreTest, ExpiriesBeyondTheClockRangeNeitherOverflowNorLoseTheKey) {
  // Seconds whose conversion to the clock's ticks does not fit 64 bits, and
  // a count so negative that subtracting the file's age wraps.
  struct Case {
    // Kept as text because it goes into the record unchanged, including the leading zero of the
    // first case.
    const char* seconds;
    // What Get must return: a huge lifetime keeps the key, a hugely negative one means it has
    // expired. A wrapped calculation would swap the two.
    std::optional<std::string> expected;
  } cases[] = {
      {"05388313981574616220", "b"},
      {"9223372036854775807", "b"},
      {"-9223372036854775808", std::nullopt},
      {"-9223372036854775800", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    writeFile(EncodeRecord({"set", "a", "b", "ex", c.seconds}));
    {
      auto store = Store::Open(path_, quiet());
      ASSERT_TRUE(store) << store.error().text;
      EXPECT_EQ((*store)->Get("a"), c.expected);
      (*store)->RunMaintenance();
      // The maintenance pass compares expiries as well and must reach the same verdict as the
      // load.
      EXPECT_EQ((*store)->Get("a"), c.expected);
      // A key written now with such a lifetime stays as well.
      ASSERT_TRUE((*store)->Update([](Tx& tx) {
        // The largest count tests the sum of now and the lifetime, which must be capped instead of
        // wrapping into the past.
        tx.SetWithExpiry("c", "d", std::chrono::seconds(std::numeric_limits<std::int64_t>::max()));
      }));
    }
    auto again = Store::Open(path_, quiet());
    ASSERT_TRUE(again) << again.error().text;
    // The second load reads what the first session left, so the verdict must also survive a
    // restart.
    EXPECT_EQ((*again)->Get("a"), c.expected);
    EXPECT_EQ((*again)->Get("c"), "d");
  }
}

// If the zero lifetime outlived the plain Set, the record would carry "ex" and the key would be
// gone at once.
TEST_F(StoreTest, ThePlainSetLastInATransactionDropsAnEarlierExpiry) {
  auto store = Store::Open(path_, quiet());
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Update([](Tx& tx) {
    tx.SetWithExpiry("k", "old", std::chrono::seconds(0));
    tx.Set("k", "new");
  }));
  EXPECT_EQ(readFile(), EncodeRecord({"set", "k", "new"}));
  EXPECT_EQ((*store)->Get("k"), "new");
}

TEST_F(StoreTest, FlushAllInATransactionWritesFlushdbFirst) {
  auto store = Store::Open(path_, quiet());
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Update([](Tx& tx) { tx.Set("a", "1"); }));
  ASSERT_TRUE((*store)->Update([](Tx& tx) {
    tx.DeleteAll();
    // Inside the transaction the flush already counts, although nothing has been written yet.
    EXPECT_EQ(tx.Get("a"), std::nullopt);
    tx.Set("b", "2");
  }));
  // The order matters on replay: a flushdb after the record for "b" would delete the key set in
  // the same transaction.
  EXPECT_EQ(readFile(), EncodeRecord({"set", "a", "1"}) + EncodeRecord({"flushdb"}) + EncodeRecord({"set", "b", "2"}));
  EXPECT_EQ((*store)->Get("a"), std::nullopt);
  EXPECT_EQ((*store)->Get("b"), "2");
}

TEST_F(StoreTest, AFolderWithANonAsciiNameHoldsTheStore) {
  // A user folder such as C:\Users\José: paths are UTF-8 text throughout.
  const std::string folder = platform::PathToUtf8(dir_) + "/Jos\xc3\xa9 \xe8\xa8\xad\xe5\xae\x9a";
  fs::create_directories(platform::PathFromUtf8(folder));
  const std::string path = folder + "/settings.db";
  Options o = quiet();
  // Low enough that the 610 bytes of the twenty updates below trigger a compaction, so replacing
  // the file is tested under this path too.
  o.compactMinSize = 100;
  {
    auto store = Store::Open(path, o);
    ASSERT_TRUE(store) << store.error().text;
    for (int i = 0; i < 20; i++) ASSERT_TRUE((*store)->Update([&](Tx& tx) { tx.Set("pool", std::to_string(i)); }));
    (*store)->RunMaintenance();
    // FileSize must follow the rewritten file: one record of 31 bytes.
    EXPECT_EQ((*store)->FileSize(), EncodeRecord({"set", "pool", "19"}).size());
  }
  EXPECT_TRUE(fs::is_regular_file(platform::PathFromUtf8(path)));
  auto again = Store::Open(path, o);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ((*again)->Get("pool"), "19");
}

TEST_F(StoreTest, DamagedStoresInANonAsciiFolderAreSetAsideWithoutReplacingEachOther) {
  const std::string folder = platform::PathToUtf8(dir_) + "/Jos\xc3\xa9 \xe8\xa8\xad\xe5\xae\x9a";
  fs::create_directories(platform::PathFromUtf8(folder));
  const std::string path = folder + "/settings.db";
  for (const char* damaged : {"first", "second"}) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before Open reads it. Neither word starts with the array marker, so both opens fail.
    std::ofstream(platform::PathFromUtf8(path), std::ios::binary) << damaged;
    ASSERT_FALSE(Store::Open(path, quiet()));
  }
  // The first copy keeps its name; the second one gets the time beside it.
  std::map<std::string, std::string> aside;
  for (const auto& entry : fs::directory_iterator(platform::PathFromUtf8(folder))) {
    std::ifstream in(entry.path(), std::ios::binary);
    aside[platform::PathToUtf8(entry.path().filename())].assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_EQ(aside["settings.db.damaged"], "first");
  // The map is sorted and the plain name is a prefix of the longer one, so the copy with the added
  // time comes last.
  EXPECT_TRUE(aside.rbegin()->first.starts_with("settings.db.damaged-")) << aside.rbegin()->first;
  EXPECT_EQ(aside.rbegin()->second, "second");
}

// The error must name the path, so that a user can tell which file could not be opened.
TEST_F(StoreTest, UnopenableFileIsAnError) {
  fs::create_directories(path_);  // a directory where the file should be
  auto store = Store::Open(path_, quiet());
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().text.find(path_), std::string::npos);
}

}  // namespace
}  // namespace kvstore
