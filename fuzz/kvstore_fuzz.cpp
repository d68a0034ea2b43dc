// The settings file as a crash or a hostile hand may leave it: open it, write
// to it, compact it and open it again. A write that was acknowledged must be
// there after the reopen, and a file that opened must open again.

#include "fuzz_support.h"
#include "kvstore/store.h"

namespace {

kvstore::Options options(std::uint64_t compactMinSize) {
  kvstore::Options o;
  o.maintenanceInterval = std::chrono::milliseconds(0);
  o.compactMinSize = compactMinSize;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetUpProgram();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::RunFolder() + "/settings.db";
  std::error_code ignored;
  std::filesystem::remove(path + ".damaged", ignored);
  fuzz::WriteFile(path, fuzz::Text(data, size));

  // A tiny threshold makes the maintenance pass compact whenever the file grew.
  auto store = kvstore::Store::Open(path, options(1));
  if (!store) {
    // The damaged file was moved aside: the next open starts empty.
    auto fresh = kvstore::Store::Open(path, options(1));
    if (!fresh) fuzz::Fail("open after damage");
    if ((*fresh)->Get("a")) fuzz::Fail("value survived damage");
    return 0;
  }
  const auto a = (*store)->Get("a");
  const std::string value(fuzz::Text(data, std::min<std::size_t>(size, 64)));
  auto written = (*store)->Update([&](kvstore::Tx& tx) {
    tx.Set("fuzz-written", value);
    tx.SetWithExpiry("fuzz-expiring", value, std::chrono::hours(1));
    tx.Delete("fuzz-deleted");
  });
  (*store)->RunMaintenance();
  store->reset();

  auto reopened = kvstore::Store::Open(path, options(1));
  if (!reopened) fuzz::Fail("reopen");
  if (written) {
    if ((*reopened)->Get("fuzz-written") != value) fuzz::Fail("write lost");
    if ((*reopened)->Get("fuzz-expiring") != value) fuzz::Fail("expiring write lost");
    if ((*reopened)->Get("fuzz-deleted")) fuzz::Fail("delete lost");
  }
  // "a" is not touched here. An expiry counts from the file's time in whole
  // seconds, so a key that expires may just have crossed its second.
  const std::string_view text = fuzz::Text(data, size);
  const bool mayExpire = text.find("ex") != std::string_view::npos || text.find("EX") != std::string_view::npos ||
                         text.find("Ex") != std::string_view::npos || text.find("eX") != std::string_view::npos;
  if (!mayExpire && (*reopened)->Get("a") != a) fuzz::Fail("untouched key changed");
  return 0;
}
