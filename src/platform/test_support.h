#pragma once

// What tests need of the system beyond the platform interface, in one form
// for every system: the process id, the environment, a private temporary
// folder, a data folder with a name beyond any code page, reading a
// descriptor from an offset and a plain loopback client.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sddl.h>
#include <sys/stat.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

// `value` is UTF-8 text, as platform::GetEnv gives it back.
inline void SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  auto wide = [](const std::string& text) {
    std::wstring out(text.size(), L'\0');
    out.resize(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                                              out.data(), static_cast<int>(out.size()))));
    return out;
  };
  ::_wputenv_s(wide(name).c_str(), wide(value).c_str());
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

// While it lives, the program's data folder ("tessle-hrm" in APPDATA) lies
// below a new folder named like a user folder that no Windows code page
// spells, "José 設定" (C:\Users\José 設定): every path to it must travel as
// UTF-8 and reach the system through the wide calls.
class NonAsciiDataFolder {
 public:
  NonAsciiDataFolder() : root_(MakeTempDir("hrm-utf8-")), saved_(GetEnv("APPDATA")) {
    appData_ = root_ / std::filesystem::path(u8"Jos\u00e9 \u8a2d\u5b9a") / "AppData";
    std::filesystem::create_directories(appData_ / "tessle-hrm");
    SetEnv("APPDATA", PathToUtf8(appData_));
  }
  ~NonAsciiDataFolder() {
    if (saved_) {
      SetEnv("APPDATA", *saved_);
    } else {
      UnsetEnv("APPDATA");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  NonAsciiDataFolder(const NonAsciiDataFolder&) = delete;
  NonAsciiDataFolder& operator=(const NonAsciiDataFolder&) = delete;

  // The data folder, and a file in it, as the program names them.
  std::string Folder() const { return PathToUtf8(appData_ / "tessle-hrm"); }
  std::string Path(const std::string& name) const { return JoinPath(Folder(), name); }

  // A file's content as the system has it, or nullopt when there is none.
  std::optional<std::string> Read(const std::string& name) const {
    std::ifstream in(PathFromUtf8(Path(name)), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(PathFromUtf8(Path(name)), std::ios::binary) << content;
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path appData_;
  std::optional<std::string> saved_;
};

// A new, empty file open for reading and writing that no name reaches and
// that is gone once its last descriptor is closed (POSIX unlinks it at once;
// Windows cannot remove an open file, so it is opened to be deleted on close).
inline int OpenScratchFile() {
  std::random_device random;
  for (;;) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("hrm-scratch-" + std::to_string(ProcessId()) + "-" + std::to_string(random()));
#ifdef _WIN32
    int fd = ::_wopen(path.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_NOINHERIT | _O_TEMPORARY,
                      _S_IREAD | _S_IWRITE);
#else
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) ::unlink(path.c_str());
#endif
    if (fd >= 0 || errno != EEXIST) return fd;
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

// A connection to 127.0.0.1:`port` whose calls wait (blocking); nullopt when
// it cannot be made. Close it with platform::CloseSocket.
inline std::optional<SocketHandle> ConnectLoopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef _WIN32
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::nullopt;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return std::nullopt;
  }
  return static_cast<SocketHandle>(s);
#else
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return static_cast<SocketHandle>(fd);
#endif
}

// Sends all of `data`; false once the peer is gone.
inline bool SendAll(SocketHandle socket, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    long n = SendToSocket(socket, data.data() + sent, data.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Waits for what arrives: the count, 0 when the peer closed, -1 on failure.
inline long ReceiveWaiting(SocketHandle socket, char* buffer, std::size_t size) {
  for (;;) {
    std::vector<SocketWait> wait{{socket, true, false, false}};
    if (WaitForSockets(wait, -1) < 0) return -1;
    bool wouldBlock = false;
    long n = ReceiveFromSocket(socket, buffer, size, wouldBlock);
    if (n >= 0 || !wouldBlock) return n;
  }
}

// Whether the peer has closed the connection, told without waiting; what it
// sent meanwhile is read and dropped.
inline bool PeerClosed(SocketHandle socket) {
  for (;;) {
    std::vector<SocketWait> wait{{socket, true, false, false}};
    if (WaitForSockets(wait, 0) <= 0) return false;
    char buffer[512];
    bool wouldBlock = false;
    long n = ReceiveFromSocket(socket, buffer, sizeof buffer, wouldBlock);
    if (n < 0) return !wouldBlock;
    if (n == 0) return true;
  }
}

}  // namespace platform::testing
