#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "lock_set.h"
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

// The global namespace spans every session (a second desktop session, a
// remote one); the user's SID in the name makes the lock one per user, and
// the access list lets only that user open it.
LockAttempt acquireMutex(const std::string& full, const std::wstring& sid) {
  std::wstring wname = L"Global\\" + windows::Widen(full) + L"-" + sid;
  const std::string where = windows::Narrow(wname);
  std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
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

}  // namespace

// The user's mutex, unless the copy has a folder of its own, and always the
// data folder's: copies that name the folder differently in APPDATA still
// meet there.
LockAttempt AcquireInstanceLock(const std::string& name, const std::string& privateFolder, bool perFolder) {
  auto sid = windows::CurrentUserSid();
  if (!sid) return {LockOutcome::kFailed, nullptr, sid.error().text, name};
  std::vector<std::function<LockAttempt()>> locks;
  if (!perFolder) locks.push_back([&] { return acquireMutex(name, *sid); });
  if (!privateFolder.empty()) {
    // A mutex name cannot hold the folder's backslashes, so a digest of it
    // stands in.
    char digest[17];
    std::snprintf(digest, sizeof digest, "%016llx",
                  static_cast<unsigned long long>(std::hash<std::string>{}(privateFolder)));
    locks.push_back([&, full = name + "-" + digest] { return acquireMutex(full, *sid); });
  }
  if (locks.empty()) return {LockOutcome::kFailed, nullptr, "no private folder for the lock", name};
  return AcquireLockSet(locks);
}

}  // namespace platform
