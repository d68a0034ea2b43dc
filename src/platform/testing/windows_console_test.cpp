// The program started as cmd.exe starts a desktop program: from a process
// with a console, handed none of its handles. Its help and its option
// errors must show in that console all the same.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The text of the whole console screen, rows one after another.
std::wstring screen(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(console, &info)) return L"";
  const DWORD size = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
  std::wstring text(size, L' ');
  DWORD read = 0;
  ReadConsoleOutputCharacterW(console, text.data(), size, COORD{0, 0}, &read);
  text.resize(read);
  return text;
}

void clear(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ASSERT_TRUE(GetConsoleScreenBufferInfo(console, &info));
  DWORD written = 0;
  const DWORD size = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
  FillConsoleOutputCharacterW(console, L' ', size, COORD{0, 0}, &written);
  SetConsoleCursorPosition(console, COORD{0, 0});
}

// Runs the program with `arguments` and no standard handles; its exit status.
DWORD runWithoutHandles(const std::wstring& arguments) {
  const std::string program = HRM_PROGRAM;
  std::wstring line = L"\"" + std::wstring(program.begin(), program.end()) + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    ADD_FAILURE() << "cannot start " << program << ": error " << GetLastError();
    return 1000;
  }
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD status = 1000;
  GetExitCodeProcess(info.hProcess, &status);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return status;
}

TEST(ProgramConsole, HelpAndOptionErrorsShowInTheConsoleItWasStartedFrom) {
  // A console of this test's own, as cmd.exe has one.
  FreeConsole();
  ASSERT_TRUE(AllocConsole()) << GetLastError();
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(console, INVALID_HANDLE_VALUE);

  const struct {
    std::wstring arguments;
    DWORD status;
    std::wstring shown;
  } cases[] = {
      {L"--help", 0, L"Usage: tessle-hrm [OPTION]..."},
      {L"--bogus", 2, L"tessle-hrm: unknown option \"--bogus\""},
  };
  for (const auto& c : cases) {
    clear(console);
    EXPECT_EQ(runWithoutHandles(c.arguments), c.status);
    const std::wstring text = screen(console);
    EXPECT_NE(text.find(c.shown), std::wstring::npos) << std::string(text.begin(), text.end());
  }
  CloseHandle(console);
}

}  // namespace
