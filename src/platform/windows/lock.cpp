#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform/platform.h"
#include "security.h"
#include "text.h"

namespace platform {
namespace {

// A named mutex, released by the system when the process ends.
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

LockAttempt AcquireInstanceLock(const std::string& name, const std::string& privateFolder, bool perFolder) {
  // The global namespace spans every session (a second desktop session, a
  // remote one); the user's SID in the name makes the lock one per user, and
  // the access list lets only that user open it.
  auto sid = windows::CurrentUserSid();
  if (!sid) return {LockOutcome::kFailed, nullptr, sid.error().text, name};
  // A folder's own lock is named after the folder; a mutex name cannot hold
  // its backslashes, so a digest of it stands in.
  std::string full = name;
  if (perFolder) {
    char digest[17];
    std::snprintf(digest, sizeof digest, "%016llx",
                  static_cast<unsigned long long>(std::hash<std::string>{}(privateFolder)));
    full += std::string("-") + digest;
  }
  std::wstring wname = L"Global\\" + windows::Widen(full) + L"-" + *sid;
  const std::string where = windows::Narrow(wname);
  std::wstring sddl = L"D:P(A;;GA;;;" + *sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return {LockOutcome::kFailed, nullptr, windows::ErrorText(GetLastError()), where};
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HANDLE mutex = CreateMutexW(&attributes, TRUE, wname.c_str());
  DWORD error = GetLastError();
  LocalFree(descriptor);
  if (mutex == nullptr && error == ERROR_ACCESS_DENIED) {
    // Held by a copy of the program whose mutex this process may not open.
    return {LockOutcome::kAlreadyRunning, nullptr, "the program is already running", where};
  }
  if (mutex == nullptr) return {LockOutcome::kFailed, nullptr, windows::ErrorText(error), where};
  if (error == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return {LockOutcome::kAlreadyRunning, nullptr, "the program is already running", where};
  }
  return {LockOutcome::kAcquired, std::make_unique<MutexLock>(mutex), "", where};
}

}  // namespace platform
