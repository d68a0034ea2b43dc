#include "util/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/platform.h"

namespace util {
namespace {

namespace fs = std::filesystem;

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

std::string archiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "archive read error";
}

// The entry's place below the destination, or nullopt when its name would
// leave it ("../x", an absolute path).
std::optional<std::string> targetFor(const std::string& destination, const char* name, std::string* shown) {
  fs::path dest = platform::PathFromUtf8(destination).lexically_normal();
  // Normalising writes the platform's own separator ("\\" on Windows).
  const char separator = static_cast<char>(fs::path::preferred_separator);
  std::string prefix = platform::PathToUtf8(dest);
  while (prefix.size() > 1 && (prefix.back() == '/' || prefix.back() == separator)) prefix.pop_back();
  prefix += separator;
  fs::path target =
      (platform::PathFromUtf8(destination) / platform::PathFromUtf8(name != nullptr ? name : "")).lexically_normal();
  *shown = platform::PathToUtf8(target);
  if (!shown->starts_with(prefix)) return std::nullopt;
  return *shown;
}

// Missing parents of `target` are made with permission 0755; existing ones
// are left as they are. Failures show up when the file is created.
void makeParents(const std::string& target) {
  fs::path partial;
  for (const auto& part : platform::PathFromUtf8(target).parent_path()) {
    partial /= part;
    std::error_code ec;
    if (fs::create_directory(partial, ec)) fs::permissions(partial, fs::perms(0755), fs::perm_options::replace, ec);
  }
}

// What the files of one archive may still hold.
struct Budget {
  std::uint64_t max;
  std::uint64_t used = 0;
};

// Copies the current entry's content into a new file at `target`.
Status writeEntry(struct archive* a, const std::string& target, unsigned mode, Budget& budget) {
  std::error_code ec;
  // Nothing below the destination is a link; none is followed if one appears.
  const fs::path targetPath = platform::PathFromUtf8(target);
  if (fs::is_symlink(fs::symlink_status(targetPath, ec))) return Fail("open " + target + ": is a symbolic link");
  // A file made anew takes the recorded permission less what the umask
  // removes; set-user-id, set-group-id and sticky bits are never kept. An
  // earlier entry of the same name goes first so that this holds for it too.
  if (!fs::remove(targetPath, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return Fail("open " + target + ": " + ec.message());
  }
  int fd = platform::OpenFile(target, O_WRONLY | O_CREAT | O_EXCL, static_cast<int>(mode & 0777), false);
  if (fd < 0) return Fail("open " + target + ": " + std::strerror(errno));
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    ::close(fd);
    return Fail("open " + target + ": " + std::strerror(errno));
  }
  std::unique_ptr<std::FILE, decltype(&std::fclose)> closer(file, &std::fclose);
  char buffer[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) return Fail(archiveError(a));
    budget.used += static_cast<std::uint64_t>(n);
    if (budget.used > budget.max) {
      return Fail("the archive unpacks to more than " + std::to_string(budget.max) + " bytes");
    }
    if (std::fwrite(buffer, 1, static_cast<std::size_t>(n), file) != static_cast<std::size_t>(n)) {
      return Fail("write " + target + ": " + std::strerror(errno));
    }
  }
  if (std::fclose(closer.release()) != 0) return Fail("close " + target + ": " + std::strerror(errno));
  return Ok();
}

// A header that reads with at most a warning. A damaged one ("retry") would
// let the reader step over it to whatever follows, so it ends the unpack too.
// The archive's file, opened through the platform layer so that its name is
// read as UTF-8 on every system. Declared before the reader, so that it is
// closed after the reader is freed.
struct ArchiveFile {
  int fd = -1;
  ~ArchiveFile() {
    if (fd >= 0) ::close(fd);
  }
};

Status openArchive(struct archive* a, ArchiveFile& file, const std::string& path, const std::string& kind) {
  file.fd = platform::OpenFile(path, O_RDONLY);
  if (file.fd < 0) return Fail(kind + ": Failed to open '" + path + "'");
  if (archive_read_open_fd(a, file.fd, 10240) != ARCHIVE_OK) return Fail(kind + ": " + archiveError(a));
  return Ok();
}

bool usable(int rc) { return rc == ARCHIVE_OK || rc == ARCHIVE_WARN; }

bool isPlainFile(struct archive_entry* entry) {
  // A hard link is stored as a regular entry that names its original.
  return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
         archive_entry_symlink(entry) == nullptr;
}

}  // namespace

Status UnpackZip(const std::string& archivePath, const std::string& destination, std::uint64_t maxBytes) {
  Budget budget{maxBytes};
  ArchiveFile file;
  ArchivePtr a(archive_read_new(), &archive_read_free);
  // The seekable reader walks the central directory, the archive's own list.
  archive_read_support_format_zip_seekable(a.get());
  if (auto opened = openArchive(a.get(), file, archivePath, "zip"); !opened) return opened;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (!usable(rc)) return Fail("zip: " + archiveError(a.get()));
    std::string shown;
    auto target = targetFor(destination, archive_entry_pathname(entry), &shown);
    if (!target) return Fail(shown + ": illegal file path");
    auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      std::error_code ec;
      fs::create_directories(platform::PathFromUtf8(*target), ec);
      continue;
    }
    // Links and devices are never written.
    if (!isPlainFile(entry)) continue;
    makeParents(*target);
    auto written = writeEntry(a.get(), *target, archive_entry_perm(entry), budget);
    if (!written) return written;
  }
  return Ok();
}

Status UnpackTar(const std::string& archivePath, const std::string& destination, std::uint64_t maxBytes) {
  Budget budget{maxBytes};
  ArchiveFile file;
  ArchivePtr a(archive_read_new(), &archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (auto opened = openArchive(a.get(), file, archivePath, "gzip"); !opened) return opened;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    // Only gzip data is accepted; without the filter the stream was plain.
    if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return Fail("gzip: invalid header");
    if (rc == ARCHIVE_EOF) break;
    if (!usable(rc)) return Fail("tar: " + archiveError(a.get()));
    if (!isPlainFile(entry)) continue;
    std::string shown;
    auto target = targetFor(destination, archive_entry_pathname(entry), &shown);
    if (!target) return Fail(shown + ": illegal file path");
    makeParents(*target);
    auto written = writeEntry(a.get(), *target, 0755, budget);
    if (!written) return written;
  }
  return Ok();
}

}  // namespace util
