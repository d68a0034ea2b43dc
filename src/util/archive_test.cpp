#include "util/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/digest.h"

namespace util {
namespace {

namespace fs = std::filesystem;

// The constructor lets tests list members in braces and leave out what they don't need. A regular
// member with a `link` is packed as a hard link and its content is ignored.
struct Member {
  Member(std::string n, std::string c = "", unsigned t = AE_IFREG, unsigned p = 0644, std::string l = "")
      : name(std::move(n)), content(std::move(c)), type(t), perm(p), link(std::move(l)) {}
  std::string name;
  std::string content;
  unsigned type;
  unsigned perm;
  std::string link;  // symlink target, or hard link original
};

// A failed ASSERT here returns from this function only; the caller goes on and fails when it
// unpacks.
void pack(const fs::path& file, const std::vector<Member>& members, bool zip) {
  struct archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (const auto& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.perm);
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
    else if (!m.link.empty()) archive_entry_set_hardlink(e, m.link.c_str());
    // The size has to be known before the header is written, since a tar header precedes its data.
    // A hard link carries no data and gets no size.
    if (m.type == AE_IFREG && m.link.empty()) archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    if (m.type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
    archive_write_header(a, e);
    if (m.type == AE_IFREG && !m.content.empty()) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  // Closing writes the archive's tail, for a zip the central directory that UnpackZip reads, so it
  // must happen before the file is opened again.
  archive_write_close(a);
  archive_write_free(a);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class Archives : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("hrm-archive-" + std::to_string(::getpid()));
    // Clears what a killed run with the same process id may have left.
    fs::remove_all(root_);
    dest_ = root_ / "out";
    fs::create_directories(dest_);
  }
  void TearDown() override { fs::remove_all(root_); }
  bool zip() const { return GetParam(); }
  // Overwrites the archive of an earlier call but keeps the destination, so files from repeated
  // calls in one test add up.
  Status unpack(const std::vector<Member>& members) {
    auto file = root_ / (zip() ? "a.zip" : "a.tar.gz");
    pack(file, members, zip());
    return zip() ? UnpackZip(file.string(), dest_.string()) : UnpackTar(file.string(), dest_.string());
  }
  fs::path root_, dest_;
};

TEST_P(Archives, ExtractsFilesIntoSubfolders) {
  // Larger than the 65536-byte copy buffer: three full pieces and a rest of 3392 bytes, so the
  // copy loop has to go round.
  std::string big(200000, 'z');
  auto status = unpack({{"miner-1.0/", "", AE_IFDIR, 0755}, {"miner-1.0/bin/miner", big, AE_IFREG, 0755},
                        {"miner-1.0/README", "read me\n"}});
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(slurp(dest_ / "miner-1.0/bin/miner"), big);
  EXPECT_EQ(slurp(dest_ / "miner-1.0/README"), "read me\n");
  EXPECT_EQ(::access((dest_ / "miner-1.0/bin/miner").c_str(), X_OK), 0);
}

TEST_P(Archives, EntryLeavingTheDestinationIsRefused) {
  // The second name starts inside the destination and leaves it only once normalised:
  // out/a/../../escaped becomes escaped beside out. The absolute one replaces the destination
  // altogether when the paths are joined.
  for (std::string name : {"../escaped", "a/../../escaped", "/tmp/hrm-absolute-escape"}) {
    auto status = unpack({{"ok.txt", "fine"}, {name, "evil"}});
    ASSERT_FALSE(status) << name;
    std::string target = (dest_ / name).lexically_normal().string();
    EXPECT_EQ(status.error().text, target + ": illegal file path");
    EXPECT_FALSE(fs::exists(root_ / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/hrm-absolute-escape"));
    // What came before the bad entry stays.
    EXPECT_TRUE(fs::exists(dest_ / "ok.txt"));
  }
}

TEST_P(Archives, WhatTheFilesHoldIsCappedAcrossEntries) {
  auto file = root_ / (zip() ? "a.zip" : "a.tar.gz");
  pack(file, {Member("a", std::string(600, 'a')), Member("d/b", std::string(400, 'b'))}, zip());
  auto unpack = [&](std::uint64_t cap) {
    return zip() ? UnpackZip(file.string(), dest_.string(), cap) : UnpackTar(file.string(), dest_.string(), cap);
  };
  EXPECT_TRUE(unpack(1000));
  auto refused = unpack(999);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "the archive unpacks to more than 999 bytes");
}

TEST_P(Archives, LinksAndDevicesAreNeverWritten) {
  std::vector<Member> members = {
      {"miner", "binary", AE_IFREG, 0755},
      {"passwd", "", AE_IFLNK, 0777, "/etc/passwd"},
      {"up", "", AE_IFLNK, 0777, "../.."},
  };
  // The hard link and the device are packed for tar only; the symbolic links go into both formats.
  if (!zip()) {
    members.push_back({"hard", "", AE_IFREG, 0644, "miner"});
    members.push_back({"null", "", AE_IFCHR, 0666});
  }
  // A file written "through" a link of the same archive would land outside.
  members.push_back({"up/outside.txt", "no"});
  auto status = unpack(members);
  EXPECT_EQ(slurp(dest_ / "miner"), "binary");
  for (const char* name : {"passwd", "hard", "null"}) {
    // symlink_status looks at the link itself; plain exists() would follow it and report on its
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / name))) << name;
  }
  EXPECT_FALSE(fs::exists(root_.parent_path() / "outside.txt"));
  // The link was skipped, so "up" is an ordinary directory, made as the parent of up/outside.txt.
  EXPECT_FALSE(fs::is_symlink(dest_ / "up"));
  (void)status;
}

// Bool() yields false and true, so each TEST_P above and below runs once as Tar and once as Zip.
INSTANTIATE_TEST_SUITE_P(ZipAndTar, Archives, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Zip" : "Tar"; });

// Reuses the directories only. Under TEST_F no parameter is set, so zip() and unpack() must not be
// called here.
class TarStreams : public Archives {};

TEST_F(TarStreams, DirectoriesOnlyGivesAnEmptyFolder) {
  auto file = root_ / "dirs.tar.gz";
  pack(file, {{"a/", "", AE_IFDIR, 0755}, {"a/b/", "", AE_IFDIR, 0755}}, false);
  ASSERT_TRUE(UnpackTar(file.string(), dest_.string()));
  // UnpackTar skips directory entries and makes folders only as parents of files, so nothing
  // appears; UnpackZip would create both.
  EXPECT_TRUE(fs::is_empty(dest_));
}

TEST_F(TarStreams, DamagedStreamIsAnErrorNotAnExit) {
  auto whole = root_ / "whole.tar.gz";
  std::string content;
  // Changing digits compress far less than a repeated letter, so the cut at half the file falls
  // within the entries' data.
  for (int i = 0; i < 100000; ++i) content += std::to_string(i * 7919);
  pack(whole, {{"first", content}, {"second", content}}, false);
  std::string bytes = slurp(whole);
  auto cut = root_ / "cut.tar.gz";
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  EXPECT_FALSE(UnpackTar(cut.string(), dest_.string()));
}

TEST_F(TarStreams, DamagedHeaderInsideIntactGzipIsAnError) {
  // Two entries, then the second header's name byte spoilt, so its checksum
  // no longer matches, and the whole gzipped again.
  std::string tar(64 * 1024, '\0');
  std::size_t used = 0;
  struct archive* w = archive_write_new();
  archive_write_set_format_ustar(w);
  // Leaves the last block unpadded, so that `used` is the length of the tar data itself.
  archive_write_set_bytes_in_last_block(w, 1);
  ASSERT_EQ(archive_write_open_memory(w, tar.data(), tar.size(), &used), ARCHIVE_OK);
  for (const char* name : {"first", "second"}) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, 600);
    archive_write_header(w, e);
    archive_write_data(w, std::string(600, 'x').data(), 600);
    archive_entry_free(e);
  }
  archive_write_close(w);
  archive_write_free(w);
  tar.resize(used);
  ASSERT_GT(tar.size(), 1536u);
  // The first entry takes a 512-byte header and 600 bytes of data padded to 1024, so the second
  // header begins at 1536, and with it the name: "second" becomes "zecond".
  tar[1536] = 'z';

  auto file = root_ / "damaged.tar.gz";
  w = archive_write_new();
  archive_write_add_filter_gzip(w);
  // The raw format adds no structure of its own, so the gzip stream holds exactly the altered tar
  // bytes. It takes a single regular entry.
  archive_write_set_format_raw(w);
  ASSERT_EQ(archive_write_open_filename(w, file.c_str()), ARCHIVE_OK);
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_write_header(w, e);
  archive_write_data(w, tar.data(), tar.size());
  archive_entry_free(e);
  archive_write_close(w);
  archive_write_free(w);

  EXPECT_FALSE(UnpackTar(file.string(), dest_.string()));
  // The reader must end at the bad header, not step over it and go on.
  EXPECT_FALSE(fs::exists(dest_ / "second"));
}

TEST_F(TarStreams, DataThatIsNotGzipIsRefused) {
  auto plain = root_ / "plain.tar";
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, plain.c_str());
  // A plain tar without entries. The unpacker checks for gzip before it checks for the end of the
  // archive; otherwise this would pass as an empty but valid archive.
  archive_write_close(a);
  archive_write_free(a);
  std::ofstream(root_ / "text.tgz") << "<html>404</html>";
  EXPECT_FALSE(UnpackTar(plain.string(), dest_.string()));
  EXPECT_FALSE(UnpackTar((root_ / "text.tgz").string(), dest_.string()));
  EXPECT_FALSE(UnpackTar((root_ / "missing.tgz").string(), dest_.string()));
  EXPECT_FALSE(UnpackZip((root_ / "text.tgz").string(), dest_.string()));
}

TEST_F(TarStreams, ZipKeepsRecordedPermission) {
  auto file = root_ / "p.zip";
  pack(file, {{"ro.txt", "x", AE_IFREG, 0600}, {"exe", "x", AE_IFREG, 0755}}, true);
  ASSERT_TRUE(UnpackZip(file.string(), dest_.string()));
  // Both modes pass unchanged through a usual umask such as 022, which removes only write
  // permission for group and others.
  EXPECT_EQ(fs::status(dest_ / "ro.txt").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(dest_ / "exe").permissions() & fs::perms::all, fs::perms(0755));
}

// A zip file gets its recorded mode and a tar file 0755, each less the umask. With 027 and a
// recorded 0640, zip gives 0640 and tar 0750; with 077 and 0644, zip gives 0600 and tar 0700.
TEST_P(Archives, ModesLoseSetIdAndStickyBitsAndWhatTheUmaskRemoves) {
  struct Case {
    mode_t umask;
    unsigned recorded;
    unsigned zipMode;  // the tar reader gives every file 0755 less the umask
    unsigned tarMode;
  } cases[] = {
      {022, 04777, 0755, 0755}, {022, 02755, 0755, 0755}, {022, 01777, 0755, 0755},
      {077, 0644, 0600, 0700},  {0, 06777, 0777, 0755},   {027, 0640, 0640, 0750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << "umask " << c.umask << " recorded " << c.recorded);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    // The umask belongs to the whole process, so it is set only around the unpacking and put back
    // before the first ASSERT, which could otherwise return with it still changed.
    mode_t previous = ::umask(c.umask);
    // Twice the same name: the second entry replaces the first file.
    auto status = unpack({{"miner", "old", AE_IFREG, 0600}, {"miner", "binary", AE_IFREG, c.recorded}});
    ::umask(previous);
    ASSERT_TRUE(status) << status.error().text;
    struct stat st{};
    ASSERT_EQ(::stat((dest_ / "miner").c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits, so one that survived would fail the
    // comparison. The first entry's 0600 would show as well if its file had been reused instead of
    // made anew.
    EXPECT_EQ(st.st_mode & 07777, zip() ? c.zipMode : c.tarMode);
    EXPECT_EQ(slurp(dest_ / "miner"), "binary");
  }
}

TEST(Digest, ShaSumOfFilesAndHexText) {
  auto file = fs::temp_directory_path() / ("hrm-sha-" + std::to_string(::getpid()));
  std::ofstream(file) << "abc";
  auto sum = ShaSum(file.string());
  ASSERT_TRUE(sum);
  EXPECT_EQ(HexDigest(*sum), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // More than one 4096-byte piece.
  std::ofstream(file) << std::string(10000, 'a');
  sum = ShaSum(file.string());
  ASSERT_TRUE(sum);
  EXPECT_EQ(HexDigest(*sum), "27dd1f61b867b6a0f6e9d8a41c43231de52107e53ae424de8f847b821db4b711");
  // The same path now names no file, which gives the error case below.
  fs::remove(file);
  auto missing = ShaSum(file.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + file.string() + ": No such file or directory");
}

TEST(Digest, OnlyExactlySixtyFourHexDigitsNameADigest) {
  const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(ParseHexDigest(lower));
  EXPECT_EQ(ParseHexDigest(upper), ParseHexDigest(lower));
  // One digit short, one too many, then three texts of the right length with a wrong character: 3
  // + 61 characters that look like a path, and the neighbours of the valid ranges, "g" after "f"
  // and "/" before "0".
  for (std::string bad : {std::string(""), lower.substr(1), lower + "0", "../" + lower.substr(3),
                          lower.substr(0, 63) + "g", lower.substr(0, 63) + "/"}) {
    EXPECT_FALSE(ParseHexDigest(bad)) << bad;
  }
}

}  // namespace
}  // namespace util
