// Stands in for msedge.exe. It writes its arguments, one a line, to
// "msedge-run.txt" beside itself, then loads the page named by --app=URL over
// loopback as Edge would (with the URL's token, and once without it) and adds
// the answers' status codes:
//
//   arg: --app=http://127.0.0.1:PORT/?t=TOKEN
//   ...
//   page: 200 html cookie
//   without token: 403 html
//
// It shows the page's window (minimised, as if the user had put it away) and
// adds to the record what happens to it: "activated" when it is brought to
// the front. Then it waits until a file "msedge-close" appears beside it (the
// user closes the window), removes it and exits with status 0. Only loopback
// addresses are loaded.
//
// Like Edge, it holds its --user-data-dir: a second start with the same
// profile hands its arguments to the first and exits with status 0 at once,
// writing nothing; the first adds them to its record and loads the page:
//
//   handed: --app=http://127.0.0.1:PORT/?t=TOKEN
//   handed page: 200 html cookie

#include <windows.h>
#include <shellapi.h>

#include <httplib.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The window that holds a profile, titled with its folder.
constexpr wchar_t kProfileClass[] = L"FakeEdgeProfile";
constexpr UINT_PTR kCloseTimer = 1;

std::wstring gFolder;
std::string gRecord;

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

LRESULT CALLBACK profileProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COPYDATA) {
    const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    std::string args(static_cast<const char*>(copy->lpData), copy->cbData);
    std::string app;
    std::size_t at = 0;
    while (at < args.size()) {
      std::size_t end = args.find('\n', at);
      std::string arg = args.substr(at, end - at);
      gRecord += "handed: " + arg + "\n";
      if (arg.rfind("--app=", 0) == 0) app = arg.substr(6);
      at = end == std::string::npos ? args.size() : end + 1;
    }
    if (!app.empty()) gRecord += "handed page: " + load(app, true) + "\n";
    writeRecord(gFolder, gRecord);
    return TRUE;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT CALLBACK appProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_ACTIVATE:
      if (LOWORD(wparam) != WA_INACTIVE) {
        gRecord += "activated\n";
        writeRecord(gFolder, gRecord);
      }
      return 0;
    case WM_TIMER: {
      const std::wstring close = gFolder + L"msedge-close";
      if (GetFileAttributesW(close.c_str()) != INVALID_FILE_ATTRIBUTES) {
        DeleteFileW(close.c_str());
        PostQuitMessage(0);
      }
      return 0;
    }
    default: return DefWindowProcW(window, message, wparam, lparam);
  }
}

HWND makeWindow(const wchar_t* type, WNDPROC proc, const std::wstring& title, DWORD style) {
  WNDCLASSW kind{};
  kind.lpfnWndProc = proc;
  kind.hInstance = GetModuleHandleW(nullptr);
  kind.lpszClassName = type;
  RegisterClassW(&kind);
  return CreateWindowExW(0, type, title.c_str(), style, 0, 0, 800, 400, nullptr, nullptr, kind.hInstance, nullptr);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 1;
  std::string args;
  std::string app;
  std::wstring profile;
  for (int i = 1; i < argc; ++i) {
    std::string arg = narrow(argv[i]);
    args += arg + "\n";
    if (arg.rfind("--app=", 0) == 0) app = arg.substr(6);
    if (std::wstring_view(argv[i]).starts_with(L"--user-data-dir=")) profile = CharLowerW(argv[i] + 16);
  }
  LocalFree(argv);
  if (!profile.empty()) {
    if (HWND holder = FindWindowW(kProfileClass, profile.c_str()); holder != nullptr) {
      COPYDATASTRUCT copy{0, static_cast<DWORD>(args.size()), args.data()};
      DWORD_PTR answer = 0;
      return SendMessageTimeoutW(holder, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_NORMAL, 30000, &answer)
                 ? 0
                 : 4;
    }
  }
  gFolder = ownFolder();
  for (std::size_t at = 0; at < args.size();) {
    std::size_t end = args.find('\n', at);
    gRecord += "arg: " + args.substr(at, end - at) + "\n";
    at = end + 1;
  }
  if (!app.empty()) {
    gRecord += "page: " + load(app, true) + "\n";
    gRecord += "without token: " + load(app, false) + "\n";
  }
  if (!profile.empty()) makeWindow(kProfileClass, profileProc, profile, WS_POPUP);
  HWND window = makeWindow(L"Chrome_WidgetWin_1", appProc, L"Tessle Hearth Miner", WS_OVERLAPPEDWINDOW);
  if (window == nullptr) return 1;
  ShowWindow(window, SW_SHOWMINNOACTIVE);
  if (!writeRecord(gFolder, gRecord)) return 1;
  if (app.empty()) return 2;

  // Ten minutes at most, should the test that runs it be gone.
  SetTimer(window, kCloseTimer, 100, nullptr);
  const ULONGLONG deadline = GetTickCount64() + 600000;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    DispatchMessageW(&message);
    if (GetTickCount64() > deadline) return 3;
  }
  return 0;
}
