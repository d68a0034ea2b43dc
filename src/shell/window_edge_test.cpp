// The window's desktop notifications on Windows: a balloon from the program's
// icon in the notification area. The test stands in for the notification
// area itself (the taskbar's "Shell_TrayWnd" window, which Shell_NotifyIconW
// hands its data to by WM_COPYDATA) and reads what arrives.

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/window.h"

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
  UINT id = 0;  // the icon's number, with the window naming it
  UINT flags = 0;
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
// icon's bits behind them) with the message in dwData.
Balloon decode(const Arrived& arrived) {
  const auto& data = arrived.data;
  Balloon balloon;
  DWORD signature = 0;
  if (data.size() >= 8) std::memcpy(&signature, data.data(), sizeof signature);
  if (signature == 0x34753423) {
    std::memcpy(&balloon.message, data.data() + 4, sizeof balloon.message);
    const std::size_t base = 8;
    if (data.size() >= base + offsetof(NOTIFYICONDATAW, uFlags) + sizeof(UINT)) {
      std::memcpy(&balloon.id, data.data() + base + offsetof(NOTIFYICONDATAW, uID), sizeof balloon.id);
      std::memcpy(&balloon.flags, data.data() + base + offsetof(NOTIFYICONDATAW, uFlags), sizeof balloon.flags);
    }
    balloon.tip = textAt(data, base + offsetof(NOTIFYICONDATAW, szTip), 128);
    balloon.body = textAt(data, base + offsetof(NOTIFYICONDATAW, szInfo), 256);
    balloon.title = textAt(data, base + offsetof(NOTIFYICONDATAW, szInfoTitle), 64);
    return balloon;
  }
  // hWnd, uID, uFlags, uCallbackMessage, szTip[128], dwState, dwStateMask,
  // szInfo[256], uTimeout, szInfoTitle[64], ...
  balloon.message = static_cast<DWORD>(arrived.message);
  if (data.size() >= 12) {
    std::memcpy(&balloon.id, data.data() + 4, sizeof balloon.id);
    std::memcpy(&balloon.flags, data.data() + 8, sizeof balloon.flags);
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

TEST(EdgeWindow, ANotificationIsOneBalloonWithItsTextsAndTheNextReusesTheIcon) {
  FakeTray tray;
  ASSERT_NE(tray.Window(), nullptr) << "no window for the notification area: wine needs its null display driver";
  ASSERT_EQ(FindWindowW(L"Shell_TrayWnd", nullptr), tray.Window()) << "another notification area answers";
  {
    NativeWindow window(WindowConfig{});
    window.Notify("Mise à jour disponible", "Un Tessle Hearth Miner plus récent est prêt à être téléchargé.");
    auto balloons = balloonsAfter(1);
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].message, static_cast<DWORD>(NIM_ADD));
    EXPECT_TRUE(balloons[0].flags & NIF_INFO);
    EXPECT_TRUE(balloons[0].flags & NIF_ICON);
    EXPECT_EQ(balloons[0].title, L"Mise à jour disponible");
    EXPECT_EQ(balloons[0].body, L"Un Tessle Hearth Miner plus récent est prêt à être téléchargé.");
    EXPECT_EQ(balloons[0].tip, L"Tessle Hearth Miner");

    // Longer than a balloon holds: cut, not overrun.
    window.Notify(std::string(100, 'T'), "Ä" + std::string(300, 'b'));
    balloons = balloonsAfter(2);
    ASSERT_EQ(balloons.size(), 2u);
    EXPECT_EQ(balloons[1].message, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(balloons[1].id, balloons[0].id);
    EXPECT_EQ(balloons[1].title, std::wstring(63, L'T'));
    EXPECT_EQ(balloons[1].body, L"Ä" + std::wstring(254, L'b'));
  }
  // The window takes its icon away when it goes.
  auto balloons = balloonsAfter(3);
  ASSERT_EQ(balloons.size(), 3u);
  EXPECT_EQ(balloons[2].message, static_cast<DWORD>(NIM_DELETE));
  EXPECT_EQ(balloons[2].id, balloons[0].id) << "another icon's number removes nothing";
  std::lock_guard lock(gMu);
  gArrived.clear();
}

}  // namespace
}  // namespace shell
