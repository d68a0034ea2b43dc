/*
 * Implements fake_os.h with Win32 calls. Parent watching rests on a process handle: RememberParent
 * looks up the parent id and opens it, and ParentGone polls that handle. Helpers are new copies of
 * the program, started with kHelperArgument.
 */
#include <windows.h>
#include <tlhelp32.h>

#include <string>

#include "fake_os.h"

namespace fake {
namespace {

HANDLE gParent = nullptr;  // null: no parent to watch (started from outside Windows, as under wine)

// Searches a process snapshot for this process's own entry; 0 means the snapshot failed or held no
// such entry, and RememberParent then leaves gParent null.
DWORD parentId() {
  DWORD own = GetCurrentProcessId();
  DWORD parent = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == own) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snapshot);
  return parent;
}

}  // namespace

bool WriteAll(bool toStandardError, const std::string& data) {
  HANDLE out = GetStdHandle(toStandardError ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    DWORD n = 0;
    if (!WriteFile(out, p, static_cast<DWORD>(left), &n, nullptr) || n == 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

void RememberParent() {
  if (DWORD id = parentId(); id != 0) gParent = OpenProcess(SYNCHRONIZE, FALSE, id);
}

// A process handle becomes signalled when its process ends, and the zero timeout makes this a poll
// that never blocks.
bool ParentGone() { return gParent != nullptr && WaitForSingleObject(gParent, 0) == WAIT_OBJECT_0; }

// A new copy of this program, told by its argument to sleep; it stays in
// the caller's job, so it ends with the miner's whole tree.
long StartHelper() {
  wchar_t self[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  // A length equal to MAX_PATH means the path was cut off.
  if (length == 0 || length == MAX_PATH) return -1;
  std::wstring line = L"\"" + std::wstring(self, length) + L"\" ";
  for (const char* c = kHelperArgument; *c != '\0'; ++c) line.push_back(static_cast<wchar_t>(*c));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // CreateProcessW may write to its command line, hence the mutable buffer; FALSE keeps
  // inheritable handles from passing to the helper.
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &info)) {
    return -1;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<long>(info.dwProcessId);
}

long StartEscapedHelper(void (*)(long)) { return -1; }

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

void SleepForever() {
  for (;;) Sleep(INFINITE);
}

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

}  // namespace fake
