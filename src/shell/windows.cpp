#include <windows.h>
#include <bcrypt.h>

#include <atomic>
#include <vector>

#include "shell/os.h"

namespace shell {

bool DisplayPresent() { return true; }

util::Result<std::string> SecureRandomHex(int bytes) {
  std::vector<unsigned char> raw(static_cast<std::size_t>(bytes));
  NTSTATUS status = BCryptGenRandom(nullptr, raw.data(), static_cast<ULONG>(raw.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) return util::Fail("BCryptGenRandom: status " + std::to_string(static_cast<long>(status)));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(raw.size() * 2);
  for (unsigned char b : raw) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// Windows has no broken-pipe signal: a write to a closed socket fails.
void BlockBrokenPipeSignal() {}
void UnblockBrokenPipeSignal() {}

namespace {

// The live waiter's event, for the console handler, which runs on a thread
// of its own.
std::atomic<HANDLE> wakeEvent{nullptr};

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      HANDLE event = wakeEvent.load();
      if (event == nullptr) return FALSE;
      SetEvent(event);
      // These end the process as soon as the handler returns: it holds them
      // until the woken program has ended itself.
      if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) Sleep(INFINITE);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

// One waiter at a time per process: its event lives in wakeEvent, and the
// pipe descriptors of the POSIX form stay unused.
TerminationWaiter::TerminationWaiter() {
  wakeEvent.store(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

TerminationWaiter::~TerminationWaiter() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  HANDLE event = wakeEvent.exchange(nullptr);
  if (event != nullptr) CloseHandle(event);
}

void TerminationWaiter::Wait() {
  HANDLE event = wakeEvent.load();
  if (event == nullptr) {
    Sleep(INFINITE);
    return;
  }
  WaitForSingleObject(event, INFINITE);
}

void TerminationWaiter::Wake() {
  HANDLE event = wakeEvent.load();
  if (event != nullptr) SetEvent(event);
}

}  // namespace shell
