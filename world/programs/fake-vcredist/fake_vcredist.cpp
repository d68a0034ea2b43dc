// Stands in for vcredist_x64.exe: run with "/q /norestart" it "installs" the
// runtime by writing a file MSVCR120.dll, holding a line that says it is
// fake, into the system folder, where the real installer puts the library.
// Other arguments are refused with status 2.
//
//   HRM_FAKE_VCREDIST_EXIT  exit status instead of installing (default: install, 0)

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "/q") != 0 || std::strcmp(argv[2], "/norestart") != 0) {
    std::fprintf(stderr, "fake vcredist: only /q /norestart is supported\n");
    return 2;
  }
  if (const char* status = std::getenv("HRM_FAKE_VCREDIST_EXIT")) return std::atoi(status);
  char system[MAX_PATH];
  UINT length = GetSystemDirectoryA(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 1;
  std::string dir(system, length);
  std::FILE* library = std::fopen((dir + "\\MSVCR120.dll").c_str(), "wb");
  if (library == nullptr) return 1;
  std::fputs("fake Visual C++ 2013 runtime\n", library);
  std::fclose(library);
  return 0;
}
