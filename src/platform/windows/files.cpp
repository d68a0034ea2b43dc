#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "platform/platform.h"
#include "security.h"
#include "text.h"

namespace platform {

using windows::ErrorText;
using windows::Widen;

int OpenFile(const std::string& path, int flags, int permissions, bool followLinks) {
  std::wstring wide = Widen(path);
  if (!followLinks) {
    DWORD attributes = GetFileAttributesW(wide.c_str());
    // A path that does not exist passes this check, so flags may still create the file. ELOOP is
    // what POSIX gives for a refused link.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      errno = ELOOP;
      return -1;
    }
  }
  // Only the owner's write bit matters here: 0600 gives read and write, 0400 read only.
  int mode = (permissions & 0200) != 0 ? _S_IREAD | _S_IWRITE : _S_IREAD;
  return ::_wopen(wide.c_str(), flags | _O_BINARY | _O_NOINHERIT, mode);
}

std::FILE* OpenStdioFile(const std::string& path, const char* mode) {
  // "N": the handle is not inherited.
  std::wstring wideMode = Widen(mode);
  // "r" becomes "rbN", and "rb" gets only the N.
  if (wideMode.find(L'b') == std::wstring::npos) wideMode += L'b';
  wideMode += L'N';
  return ::_wfopen(Widen(path).c_str(), wideMode.c_str());
}

bool SyncFile(int fd) { return ::_commit(fd) == 0; }

void KeepFileOwnerOnly(int) {}

base::Status RenameOver(const std::string& source, const std::string& target) {
  if (!windows::MoveReplacing(Widen(source), Widen(target))) {
    return base::Fail("rename " + source + ": " + ErrorText(GetLastError()));
  }
  return base::Ok();
}

base::Status CreatePrivateDirectories(const std::string& path) {
  auto descriptor = windows::MakeOwnerOnlyDescriptor();
  if (!descriptor) return base::Fail("mkdir " + path + ": " + descriptor.error().text);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, (*descriptor)->descriptor, FALSE};
  std::filesystem::path made;
  for (const auto& part : PathFromUtf8(path)) {
    made /= part;
    // A drive ("C:") or root needs no making.
    if (!made.has_relative_path()) continue;
    if (!CreateDirectoryW(made.c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return base::Fail("mkdir " + PathToUtf8(made) + ": " + ErrorText(GetLastError()));
    }
  }
  return base::Ok();
}

}  // namespace platform
