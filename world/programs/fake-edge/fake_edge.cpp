// Stands in for msedge.exe. It writes its arguments, one a line, to
// "msedge-run.txt" beside itself, then loads the page named by --app=URL over
// loopback as Edge would (with the URL's token, and once without it) and adds
// the answers' status codes:
//
//   arg: --app=http://127.0.0.1:PORT/?t=TOKEN
//   ...
//   page: 200 html cookie
//   without token: 403
//
// Then it waits until a file "msedge-close" appears beside it (the user
// closes the window), removes it and exits with status 0. Only loopback
// addresses are loaded.

#include <windows.h>
#include <shellapi.h>

#include <httplib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string narrow(const std::wstring& wide) {
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr, nullptr);
  return text;
}

std::wstring ownFolder() {
  std::wstring path(MAX_PATH, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

// The record appears whole or not at all.
bool writeRecord(const std::wstring& folder, const std::string& text) {
  std::wstring temporary = folder + L"msedge-run.tmp";
  std::FILE* out = _wfopen(temporary.c_str(), L"wb");
  if (out == nullptr) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  ok = std::fclose(out) == 0 && ok;
  return ok && MoveFileExW(temporary.c_str(), (folder + L"msedge-run.txt").c_str(), MOVEFILE_REPLACE_EXISTING);
}

// "page: 200 html cookie" for the page with its token, the status alone for other requests.
std::string load(const std::string& url, bool withToken) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return "not a loopback address";
  std::size_t slash = url.find('/', prefix.size());
  int port = std::atoi(url.substr(prefix.size(), slash - prefix.size()).c_str());
  std::string target = slash == std::string::npos ? "/" : url.substr(slash);
  if (!withToken) target = target.substr(0, target.find('?'));
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(10);
  client.set_read_timeout(30);
  auto answer = client.Get(target);
  if (!answer) return "no answer (" + httplib::to_string(answer.error()) + ")";
  std::string line = std::to_string(answer->status);
  if (answer->body.find("<html") != std::string::npos) line += " html";
  if (answer->get_header_value("Set-Cookie").rfind("hrm_token=", 0) == 0) line += " cookie";
  return line;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 1;
  std::string record;
  std::string app;
  for (int i = 1; i < argc; ++i) {
    std::string arg = narrow(argv[i]);
    record += "arg: " + arg + "\n";
    if (arg.rfind("--app=", 0) == 0) app = arg.substr(6);
  }
  LocalFree(argv);
  const std::wstring folder = ownFolder();
  if (!app.empty()) {
    record += "page: " + load(app, true) + "\n";
    record += "without token: " + load(app, false) + "\n";
  }
  if (!writeRecord(folder, record)) return 1;
  if (app.empty()) return 2;

  const std::wstring close = folder + L"msedge-close";
  // Ten minutes at most, should the test that runs it be gone.
  for (int i = 0; i < 6000; ++i) {
    if (GetFileAttributesW(close.c_str()) != INVALID_FILE_ATTRIBUTES) {
      DeleteFileW(close.c_str());
      return 0;
    }
    Sleep(100);
  }
  return 3;
}
