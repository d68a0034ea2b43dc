#pragma once

// The current user's identity and access lists that admit only that user.

#include <windows.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <vector>

#include "text.h"
#include "base/result.h"

namespace platform::windows {

// The user's security identifier as text ("S-1-5-21-...").
inline base::Result<std::wstring> CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return base::Fail(windows::ErrorText(GetLastError()));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  DWORD error = GetLastError();
  CloseHandle(token);
  if (!ok) return base::Fail(windows::ErrorText(error));
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return base::Fail(windows::ErrorText(GetLastError()));
  }
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}


// A security descriptor whose access list grants everything to the current
// user and nothing to anyone else (not inherited from the folder).
struct OwnerOnlyDescriptor {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ~OwnerOnlyDescriptor() {
    if (descriptor != nullptr) LocalFree(descriptor);
  }
};

inline base::Result<std::unique_ptr<OwnerOnlyDescriptor>> MakeOwnerOnlyDescriptor() {
  auto sid = CurrentUserSid();
  if (!sid) return std::unexpected(sid.error());
  std::wstring sddl = L"D:P(A;;GA;;;" + *sid + L")";
  auto made = std::make_unique<OwnerOnlyDescriptor>();
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &made->descriptor,
                                                            nullptr)) {
    return base::Fail(ErrorText(GetLastError()));
  }
  return made;
}

}  // namespace platform::windows
