// Login autostart through a shortcut in the user's Startup folder, which
// Explorer starts at login.

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <knownfolders.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform.h"
#include "text.h"

namespace platform {
namespace {

std::wstring widen(const std::string& text) { return windows::Widen(text); }

std::string hresultText(const char* what, HRESULT hr) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s failed: 0x%08lx", what, static_cast<unsigned long>(hr));
  return buf;
}

// The shell knows where the user's Startup folder is; it may have been moved
// away from the profile.
base::Result<std::filesystem::path> shortcutPath(const std::string& name) {
  PWSTR folder = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_Startup, KF_FLAG_CREATE, nullptr, &folder);
  if (FAILED(hr)) {
    CoTaskMemFree(folder);
    return base::Fail(hresultText("SHGetKnownFolderPath", hr));
  }
  std::filesystem::path path(folder);
  CoTaskMemFree(folder);
  return path / widen(name + ".lnk");
}

// COM for the calling thread, undone on every way out.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  // RPC_E_CHANGED_MODE: COM is already up in another mode, which serves as well.
  bool Ok() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
  HRESULT Result() const { return hr_; }

 private:
  HRESULT hr_;
};

template <typename T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p) p->Release();
  }
};

}  // namespace

base::Status RegisterAutoStart(const std::string& name, const std::string& displayName,
                               const std::string& command) {
  auto path = shortcutPath(name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);

  ComScope com;
  if (!com.Ok()) return base::Fail(hresultText("CoInitializeEx", com.Result()));
  Released<IShellLinkW> link;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link.p));
  if (FAILED(hr)) return base::Fail(hresultText("CoCreateInstance(ShellLink)", hr));
  std::wstring target = widen(command);
  link.p->SetPath(target.c_str());
  link.p->SetArguments(L"");
  link.p->SetWorkingDirectory(std::filesystem::path(target).parent_path().c_str());
  link.p->SetDescription(widen(displayName).c_str());

  Released<IPersistFile> file;
  hr = link.p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p));
  if (FAILED(hr)) return base::Fail(hresultText("QueryInterface(IPersistFile)", hr));
  hr = file.p->Save(path->c_str(), TRUE);
  if (FAILED(hr)) return base::Fail(hresultText("IPersistFile::Save", hr));
  return base::Ok();
}

base::Status UnregisterAutoStart(const std::string& name) {
  auto path = shortcutPath(name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::remove(*path, ec);  // a missing shortcut is no error
  if (ec) return base::Fail("remove " + path->string() + ": " + ec.message());
  return base::Ok();
}

bool AutoStartRegistered(const std::string& name) {
  auto path = shortcutPath(name);
  if (!path) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(*path, ec);
}

}  // namespace platform
