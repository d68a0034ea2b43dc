#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "platform/platform.h"
#include "text.h"

namespace platform {

using windows::ErrorText;
using windows::Widen;

int OpenFile(const std::string& path, int flags, int permissions) {
  int mode = (permissions & 0200) != 0 ? _S_IREAD | _S_IWRITE : _S_IREAD;
  return ::_wopen(Widen(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, mode);
}

std::FILE* OpenStdioFile(const std::string& path, const char* mode) {
  // "N": the handle is not inherited.
  std::wstring wideMode = Widen(mode);
  if (wideMode.find(L'b') == std::wstring::npos) wideMode += L'b';
  wideMode += L'N';
  return ::_wfopen(Widen(path).c_str(), wideMode.c_str());
}

bool SyncFile(int fd) { return ::_commit(fd) == 0; }

util::Status RenameOver(const std::string& source, const std::string& target) {
  if (!windows::MoveReplacing(Widen(source), Widen(target))) {
    return util::Fail("rename " + source + ": " + ErrorText(GetLastError()));
  }
  return util::Ok();
}

}  // namespace platform
