// The program's presence on the Windows desktop: its icon in the notification
// area, which carries the notifications, and its hidden window, which hears
// the icon's menu, a session's end, a close request and a second copy. The
// test stands in for the notification area itself (the taskbar's
// "Shell_TrayWnd" window, which Shell_NotifyIconW hands its data to by
// WM_COPYDATA), reads what arrives and sends what the user's clicks and the
// system would.

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/os.h"

namespace shell {
namespace {

struct Arrived {
  ULONG_PTR message;
  std::vector<unsigned char> data;
};

std::mutex gMu;
std::condition_variable gChanged;
std::vector<Arrived> gArrived;  // guarded by gMu

LRESULT CALLBACK trayProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COPYDATA) {
    const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    const auto* bytes = static_cast<const unsigned char*>(copy->lpData);
    std::lock_guard lock(gMu);
    gArrived.push_back({copy->dwData, std::vector<unsigned char>(bytes, bytes + copy->cbData)});
    gChanged.notify_all();
    return TRUE;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// The notification area, on a thread of its own: Shell_NotifyIconW sends to
// it and waits for the answer.
class FakeTray {
 public:
  FakeTray() {
    thread_ = std::thread([this] {
      WNDCLASSW type{};
      type.lpfnWndProc = trayProc;
      type.hInstance = GetModuleHandleW(nullptr);
      type.lpszClassName = L"Shell_TrayWnd";
      RegisterClassW(&type);
      HWND window = CreateWindowExW(0, L"Shell_TrayWnd", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                    type.hInstance, nullptr);
      {
        std::lock_guard lock(gMu);
        window_ = window;
        threadId_ = GetCurrentThreadId();
        ready_ = true;
        gChanged.notify_all();
      }
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
      if (window != nullptr) DestroyWindow(window);
    });
    std::unique_lock lock(gMu);
    gChanged.wait(lock, [this] { return ready_; });
  }
  ~FakeTray() {
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND Window() const { return window_; }

 private:
  std::thread thread_;
  HWND window_ = nullptr;
  DWORD threadId_ = 0;
  bool ready_ = false;
};

// A balloon as the notification area received it.
struct Balloon {
  DWORD message = 0;  // NIM_ADD, NIM_MODIFY, ...
  HWND window = nullptr;  // the icon's window, which the icon's clicks go to
  UINT id = 0;  // the icon's number, with the window naming it
  UINT flags = 0;
  UINT callback = 0;  // the message the icon's clicks arrive as
  std::wstring tip, title, body;
};

std::wstring textAt(const std::vector<unsigned char>& data, std::size_t offset, std::size_t chars) {
  if (data.size() < offset + chars * sizeof(WCHAR)) return L"<missing>";
  std::wstring text(chars, L'\0');
  std::memcpy(text.data(), data.data() + offset, chars * sizeof(WCHAR));
  return text.substr(0, text.find(L'\0'));
}

// Windows sends its NOTIFYICONDATAW behind a signature and the message;
// wine sends a layout of its own (the same fields without pointers, the
// icon's bits behind them) with the message in dwData. Window handles cross
// in 32 bits.
Balloon decode(const Arrived& arrived) {
  const auto& data = arrived.data;
  Balloon balloon;
  DWORD signature = 0;
  if (data.size() >= 8) std::memcpy(&signature, data.data(), sizeof signature);
  if (signature == 0x34753423) {
    std::memcpy(&balloon.message, data.data() + 4, sizeof balloon.message);
    const std::size_t base = 8;
    if (data.size() >= base + offsetof(NOTIFYICONDATAW, uCallbackMessage) + sizeof(UINT)) {
      DWORD window = 0;
      std::memcpy(&window, data.data() + base + offsetof(NOTIFYICONDATAW, hWnd), sizeof window);
      balloon.window = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(window));
      std::memcpy(&balloon.id, data.data() + base + offsetof(NOTIFYICONDATAW, uID), sizeof balloon.id);
      std::memcpy(&balloon.flags, data.data() + base + offsetof(NOTIFYICONDATAW, uFlags), sizeof balloon.flags);
      std::memcpy(&balloon.callback, data.data() + base + offsetof(NOTIFYICONDATAW, uCallbackMessage),
                  sizeof balloon.callback);
    }
    balloon.tip = textAt(data, base + offsetof(NOTIFYICONDATAW, szTip), 128);
    balloon.body = textAt(data, base + offsetof(NOTIFYICONDATAW, szInfo), 256);
    balloon.title = textAt(data, base + offsetof(NOTIFYICONDATAW, szInfoTitle), 64);
    return balloon;
  }
  // hWnd, uID, uFlags, uCallbackMessage, szTip[128], dwState, dwStateMask,
  // szInfo[256], uTimeout, szInfoTitle[64], ...
  balloon.message = static_cast<DWORD>(arrived.message);
  if (data.size() >= 16) {
    DWORD window = 0;
    std::memcpy(&window, data.data(), sizeof window);
    balloon.window = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(window));
    std::memcpy(&balloon.id, data.data() + 4, sizeof balloon.id);
    std::memcpy(&balloon.flags, data.data() + 8, sizeof balloon.flags);
    std::memcpy(&balloon.callback, data.data() + 12, sizeof balloon.callback);
  }
  balloon.tip = textAt(data, 16, 128);
  balloon.body = textAt(data, 16 + 256 + 8, 256);
  balloon.title = textAt(data, 16 + 256 + 8 + 512 + 4, 64);
  return balloon;
}

std::vector<Balloon> balloonsAfter(std::size_t count) {
  std::unique_lock lock(gMu);
  EXPECT_TRUE(gChanged.wait_for(lock, std::chrono::seconds(30), [count] { return gArrived.size() >= count; }));
  std::vector<Balloon> balloons;
  for (const auto& arrived : gArrived) balloons.push_back(decode(arrived));
  return balloons;
}

void clearArrived() {
  std::lock_guard lock(gMu);
  gArrived.clear();
}

// What the presence was asked to do.
struct Asked {
  std::mutex mu;
  std::condition_variable changed;
  int opens = 0;  // guarded by mu
  int quits = 0;  // guarded by mu

  DesktopActions Actions() {
    return DesktopActions{.open = [this] { count(opens); }, .quit = [this] { count(quits); }};
  }
  void count(int& what) {
    std::lock_guard lock(mu);
    ++what;
    changed.notify_all();
  }
};

// The locks a copy holds: the user's and its data folder's.
const std::vector<std::string> kNames = {"Global\\hrm-test-presence-S-1-5-21",
                                         "Global\\hrm-test-presence-0123-S-1-5-21"};

TEST(DesktopPresence, TheIconLivesAsLongAsThePresenceAndCarriesTheNotifications) {
  FakeTray tray;
  ASSERT_NE(tray.Window(), nullptr) << "no window for the notification area: wine needs its null display driver";
  ASSERT_EQ(FindWindowW(L"Shell_TrayWnd", nullptr), tray.Window()) << "another notification area answers";
  {
    DesktopPresence presence(kNames, "Tessle Hearth Miner", {});
    // The icon comes with the presence, before any notification.
    auto balloons = balloonsAfter(1);
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].message, static_cast<DWORD>(NIM_ADD));
    EXPECT_TRUE(balloons[0].flags & NIF_ICON);
    EXPECT_TRUE(balloons[0].flags & NIF_MESSAGE) << "the icon's clicks would go nowhere";
    EXPECT_FALSE(balloons[0].flags & NIF_INFO);
    EXPECT_EQ(balloons[0].tip, L"Tessle Hearth Miner");
    // The installer finds the program by its window's class.
    EXPECT_EQ(FindWindowW(L"TessleHearthMiner", nullptr), balloons[0].window);

    presence.Notify("Mise à jour disponible", "Un Tessle Hearth Miner plus récent est prêt à être téléchargé.");
    balloons = balloonsAfter(2);
    ASSERT_EQ(balloons.size(), 2u);
    EXPECT_EQ(balloons[1].message, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(balloons[1].id, balloons[0].id);
    EXPECT_TRUE(balloons[1].flags & NIF_INFO);
    EXPECT_TRUE(balloons[1].flags & NIF_ICON);
    EXPECT_EQ(balloons[1].title, L"Mise à jour disponible");
    EXPECT_EQ(balloons[1].body, L"Un Tessle Hearth Miner plus récent est prêt à être téléchargé.");
    EXPECT_EQ(balloons[1].tip, L"Tessle Hearth Miner");

    // Longer than a balloon holds: cut, not overrun.
    presence.Notify(std::string(100, 'T'), "Ä" + std::string(300, 'b'));
    balloons = balloonsAfter(3);
    ASSERT_EQ(balloons.size(), 3u);
    EXPECT_EQ(balloons[2].message, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(balloons[2].id, balloons[0].id);
    EXPECT_EQ(balloons[2].title, std::wstring(63, L'T'));
    EXPECT_EQ(balloons[2].body, L"Ä" + std::wstring(254, L'b'));
  }
  // The icon goes with the presence.
  auto balloons = balloonsAfter(4);
  ASSERT_EQ(balloons.size(), 4u);
  EXPECT_EQ(balloons[3].message, static_cast<DWORD>(NIM_DELETE));
  EXPECT_EQ(balloons[3].id, balloons[0].id) << "another icon's number removes nothing";
  EXPECT_EQ(FindWindowW(L"TessleHearthMiner", nullptr), nullptr);
  clearArrived();
}

TEST(DesktopPresence, TheMenuAndTheSystemsRequestsBecomeItsActions) {
  FakeTray tray;
  ASSERT_NE(tray.Window(), nullptr);
  Asked asked;
  auto presence = std::make_unique<DesktopPresence>(kNames, "Tessle Hearth Miner", asked.Actions());
  const Balloon icon = balloonsAfter(1).at(0);
  ASSERT_NE(icon.window, nullptr);
  ASSERT_NE(icon.callback, 0u);

  struct Case {
    const char* what;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    int opens, quits;
    LRESULT answer;
  };
  const Case cases[] = {
      {"Open in the icon's menu", WM_COMMAND, 1, 0, 1, 0, 0},
      {"Quit in the icon's menu", WM_COMMAND, 2, 0, 0, 1, 0},
      {"a command the menu does not have", WM_COMMAND, 99, 0, 0, 0, 0},
      {"a double click on the icon", icon.callback, 0, WM_LBUTTONDBLCLK, 1, 0, 0},
      {"a close request (the installer's)", WM_CLOSE, 0, 0, 0, 1, 0},
      {"the system asks whether the session may end", WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, 0, 0, TRUE},
      {"a session's end called off", WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF, 0, 0, 0},
  };
  for (const Case& c : cases) {
    int opens, quits;
    {
      std::lock_guard lock(asked.mu);
      opens = asked.opens;
      quits = asked.quits;
    }
    // Sent, so the window has acted once it answers.
    EXPECT_EQ(SendMessageW(icon.window, c.message, c.wparam, c.lparam), c.answer) << c.what;
    std::lock_guard lock(asked.mu);
    EXPECT_EQ(asked.opens - opens, c.opens) << c.what;
    EXPECT_EQ(asked.quits - quits, c.quits) << c.what;
  }

  // A second copy's request, by the one lock it met: this copy answers to
  // each of its locks, and to no other name.
  const struct {
    std::vector<std::string> names;
    bool shown;
  } requests[] = {
      {{kNames[0]}, true},
      {{kNames[1]}, true},
      {{"Global\\another-copy", kNames[1]}, true},
      {{"Global\\another-copy"}, false},
      {{"Global\\hrm-test-presence"}, false},
      {{kNames[0] + "\n" + kNames[1]}, false},
      {{""}, false},
      {{}, false},
  };
  for (const auto& request : requests) {
    int opens;
    {
      std::lock_guard lock(asked.mu);
      opens = asked.opens;
    }
    const std::string what = request.names.empty() ? "no name" : request.names.back();
    EXPECT_EQ(DesktopPresence::AskToShow(request.names), request.shown) << what;
    std::lock_guard lock(asked.mu);
    EXPECT_EQ(asked.opens - opens, request.shown ? 1 : 0) << what;
  }

  // The session's end: the window asks for the shutdown and answers only
  // once the program is through with it (here: the presence goes).
  int quits;
  {
    std::lock_guard lock(asked.mu);
    quits = asked.quits;
  }
  std::atomic<bool> answered{false};
  std::thread system([&] {
    SendMessageW(icon.window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    answered = true;
  });
  {
    std::unique_lock lock(asked.mu);
    asked.changed.wait(lock, [&] { return asked.quits > quits; });
  }
  EXPECT_FALSE(answered) << "the system would end the process before its shutdown";
  presence.reset();
  system.join();
  EXPECT_TRUE(answered);
  clearArrived();
}

}  // namespace
}  // namespace shell
