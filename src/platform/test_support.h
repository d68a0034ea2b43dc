#pragma once

// What tests need of the system beyond the platform interface, in one form
// for every system: the process id, the environment, a private temporary
// folder and reading a descriptor from an offset.

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform::testing {

inline int ProcessId() {
#ifdef _WIN32
  return ::_getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

inline void SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void UnsetEnv(const std::string& name) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), "");
#else
  ::unsetenv(name.c_str());
#endif
}

// A pipe: fds[0] reads what fds[1] writes. 0 on success, as pipe(2).
inline int MakePipe(int fds[2]) {
#ifdef _WIN32
  return ::_pipe(fds, 65536, _O_BINARY | _O_NOINHERIT);
#else
  return ::pipe(fds);
#endif
}

// A new, empty folder below the system's temporary folder whose name starts
// with `prefix`.
inline std::filesystem::path MakeTempDir(const std::string& prefix) {
  std::random_device random;
  for (;;) {
    auto dir = std::filesystem::temp_directory_path() /
               (prefix + std::to_string(ProcessId()) + "-" + std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) return dir;
    if (ec) return {};
  }
}

// Reads up to `size` bytes at `offset` without moving the file position.
inline long ReadAt(int fd, char* buffer, unsigned size, long long offset) {
#ifdef _WIN32
  long long saved = ::_lseeki64(fd, 0, SEEK_CUR);
  if (::_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  long n = ::_read(fd, buffer, size);
  ::_lseeki64(fd, saved, SEEK_SET);
  return n;
#else
  return static_cast<long>(::pread(fd, buffer, size, static_cast<off_t>(offset)));
#endif
}

// True when only the file's owner may read and write it: mode 0600 on POSIX;
// on Windows an access list of its own (nothing inherited) that admits the
// user and the system alone.
inline bool OnlyOwnerMayAccess(const std::filesystem::path& path) {
#ifdef _WIN32
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID owner = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION,
                            &owner, nullptr, &acl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string user(size, '\0');
  bool ok = token != nullptr && GetTokenInformation(token, TokenUser, user.data(), size, &size) && acl != nullptr;
  if (token != nullptr) CloseHandle(token);
  PSID userSid = ok ? reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid : nullptr;
  PSID systemSid = nullptr;
  ConvertStringSidToSidW(L"S-1-5-18", &systemSid);
  bool userAllowed = false;
  for (DWORD i = 0; ok && i < acl->AceCount; i++) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) ok = false;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (!ok || (allowed->Header.AceFlags & INHERITED_ACE) != 0) {
      ok = false;
      break;
    }
    PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
    if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && EqualSid(sid, userSid)) {
      userAllowed = true;
    } else if (!EqualSid(sid, systemSid)) {
      ok = false;
    }
  }
  LocalFree(systemSid);
  LocalFree(descriptor);
  return ok && userAllowed;
#else
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
#endif
}

}  // namespace platform::testing
