// Miner archives unpacked as zip and as gzip-compressed tar. Whatever the
// archive holds, nothing may appear outside the destination, and inside it
// only directories and regular files of one link each (no symbolic or hard
// link, device, FIFO or socket), none of them set-user-id, set-group-id or
// sticky.

#include <sys/stat.h>

#include <set>

#include "fuzz_support.h"
#include "util/archive.h"

namespace {

namespace fs = std::filesystem;

void checkOnlyPlainEntries(const fs::path& destination) {
  std::error_code ec;
  if (!fs::exists(destination, ec)) return;
  for (fs::recursive_directory_iterator it(destination, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) fuzz::Fail("entry vanished");
    if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) fuzz::Fail("unpacked with a set-id or sticky bit");
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode)) fuzz::Fail("unpacked something other than a file or directory");
    if (st.st_nlink != 1) fuzz::Fail("unpacked a hard link");
  }
  if (ec) fuzz::Fail("cannot walk the destination");
}

// Exactly the names `expected` are in `folder`.
void checkFolderHolds(const fs::path& folder, const std::set<std::string>& expected) {
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.insert(entry.path().filename().string());
  for (const auto& name : found) {
    if (!expected.contains(name)) {
      std::fprintf(stderr, "unexpected %s in %s\n", name.c_str(), folder.c_str());
      fuzz::Fail("unpacked outside the destination");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetUpProgram();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Three levels deep, so that a few "../" still land where they are seen.
  const fs::path top = fs::path(fuzz::RunFolder()) / "unpack";
  const fs::path folder = top / "a" / "b";
  fs::create_directories(folder);
  const std::string archive = (folder / "archive").string();
  fuzz::WriteFile(archive, fuzz::Text(data, size));

  (void)util::UnpackZip(archive, (folder / "zip").string(), 64 << 20);
  (void)util::UnpackTar(archive, (folder / "tar").string(), 64 << 20);

  checkOnlyPlainEntries(folder / "zip");
  checkOnlyPlainEntries(folder / "tar");
  checkFolderHolds(folder, {"archive", "zip", "tar"});
  checkFolderHolds(folder.parent_path(), {"b"});
  checkFolderHolds(top, {"a"});
  checkFolderHolds(fuzz::RunFolder(), {"unpack", "data-root"});
  fs::remove_all(top);
  return 0;
}
