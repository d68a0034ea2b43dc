#include <windows.h>

#include "platform/platform.h"
#include "text.h"

namespace platform {
namespace {

// A named mutex in the session's namespace: one per logged-in user, released
// by the system when the process ends.
class MutexLock final : public InstanceLock {
 public:
  explicit MutexLock(HANDLE mutex) : mutex_(mutex) {}
  ~MutexLock() override { Release(); }
  void Release() override {
    if (mutex_ != nullptr) {
      CloseHandle(mutex_);
      mutex_ = nullptr;
    }
  }

 private:
  HANDLE mutex_;
};

}  // namespace

LockAttempt AcquireInstanceLock(const std::string& name) {
  std::wstring wname = L"Local\\" + windows::Widen(name);
  HANDLE mutex = CreateMutexW(nullptr, TRUE, wname.c_str());
  DWORD error = GetLastError();
  if (mutex == nullptr) return {LockOutcome::kFailed, nullptr, windows::ErrorText(error)};
  if (error == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return {LockOutcome::kAlreadyRunning, nullptr, "the program is already running"};
  }
  return {LockOutcome::kAcquired, std::make_unique<MutexLock>(mutex), ""};
}

}  // namespace platform
