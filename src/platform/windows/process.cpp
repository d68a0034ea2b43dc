#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "text.h"

namespace platform {
namespace {

// A forcibly ended process reports what a POSIX one killed by SIGKILL would.
constexpr UINT kKilledExitCode = 128 + 9;

// One argument as the C runtime's command-line parser reads it back: quoted
// when it holds white space or quotes, with backslashes doubled only where
// they precede a quote.
void appendArgument(std::wstring& line, const std::wstring& arg) {
  // An empty argument must go on to the quoted form and be written as "", or it would vanish from
  // the line and shift those after it.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      // Each backslash is doubled and one more escapes the quote itself: a\"b holds one backslash,
      // so 1 * 2 + 1 = 3 are written before the quote.
      line.append(backslashes * 2 + 1, L'\\');
      line += L'"';
    } else {
      line.append(backslashes, L'\\');
      line += *it;
    }
  }
  line += L'"';
}

// Sole owner of a kernel handle: it moves but does not copy, so CloseHandle runs once. Null and
// INVALID_HANDLE_VALUE both count as empty, because CreateJobObjectW fails with the first and
// CreateFileW with the second.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.release();
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (*this) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

class WindowsProcess : public Process {
 public:
  WindowsProcess(Handle process, DWORD pid, Handle job, Handle output)
      : process_(std::move(process)), pid_(pid), job_(std::move(job)), output_(std::move(output)) {}

  // Closing the job handle ends whatever still runs in it.
  ~WindowsProcess() override = default;

  int Pid() const override { return static_cast<int>(pid_); }

  long ReadOutput(char* buffer, std::size_t size) override {
    if (!output_) return -1;
    DWORD n = 0;
    if (!ReadFile(output_.get(), buffer, static_cast<DWORD>(size), &n, nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE || (error == ERROR_OPERATION_ABORTED && ended_.load())) return 0;
      return -1;
    }
    return static_cast<long>(n);
  }

  // The job holds everything the program started, so its end closes every
  // writing end of the pipe; the cancel only shortens the wait.
  void EndOutput() override {
    ended_.store(true);
    if (output_) CancelIoEx(output_.get(), nullptr);
  }

  // Waits for the started process alone, not its children. Ending the job afterwards also closes
  // the pipe ends that leftover children hold, so a reader can reach the end of the output.
  int Wait() override {
    WaitForSingleObject(process_.get(), INFINITE);
    // Helpers the program left behind end with it.
    if (job_) TerminateJobObject(job_.get(), kKilledExitCode);
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) return -1;
    // Codes above INT_MAX turn negative: 0xC0000005 is returned as -1073741819.
    return static_cast<int>(code);
  }

  // Without a job only the process itself ends and its children run on.
  void Kill() override {
    if (job_) TerminateJobObject(job_.get(), kKilledExitCode);
    else TerminateProcess(process_.get(), kKilledExitCode);
  }

 private:
  Handle process_;
  DWORD pid_;
  Handle job_;     // kill-on-close job holding the process and its children; absent without dieWithParent
  Handle output_;  // reading end of the merged output pipe
  std::atomic<bool> ended_{false};
};

}  // namespace

base::Result<std::unique_ptr<Process>> StartProcess(const ProcessOptions& options) {
  std::wstring line;
  appendArgument(line, windows::Widen(options.program));
  for (const auto& arg : options.args) {
    line += L' ';
    appendArgument(line, windows::Widen(arg));
  }

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle readEnd, writeEnd, input;
  std::vector<HANDLE> inherited;
  if (options.captureOutput) {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &inherit, 0)) return base::Fail(windows::ErrorText(GetLastError()));
    readEnd = Handle(r);
    writeEnd = Handle(w);
    SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
    input = Handle(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    inherited.push_back(writeEnd.get());
    if (input) inherited.push_back(input.get());
  }

  // Only the pipe and NUL are inherited, never another handle of ours.
  std::unique_ptr<char[]> attributeStorage;
  LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
  if (!inherited.empty()) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributeStorage = std::make_unique<char[]>(size);
    attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.get());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
        !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return base::Fail(windows::ErrorText(GetLastError()));
    }
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.lpAttributeList = attributes;
  if (options.captureOutput) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = writeEnd.get();
    startup.StartupInfo.hStdError = writeEnd.get();
  }

  Handle job;
  if (options.dieWithParent) {
    job = Handle(CreateJobObjectW(nullptr, nullptr));
    if (!job) return base::Fail(windows::ErrorText(GetLastError()));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
      return base::Fail(windows::ErrorText(GetLastError()));
    }
  }

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (options.hidden) flags |= CREATE_NO_WINDOW;
  if (attributes != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
  std::wstring directory = windows::Widen(options.workingDirectory);
  PROCESS_INFORMATION info{};
  BOOL created = CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE, flags,
                                nullptr, directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &info);
  DWORD createError = GetLastError();
  if (attributes != nullptr) DeleteProcThreadAttributeList(attributes);
  if (!created) return base::Fail("fork/exec " + options.program + ": " + windows::ErrorText(createError));
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // Into the job before it runs a single instruction, so nothing it starts escapes.
  if (job && !AssignProcessToJobObject(job.get(), process.get())) {
    DWORD err = GetLastError();
    TerminateProcess(process.get(), kKilledExitCode);
    return base::Fail(windows::ErrorText(err));
  }
  ResumeThread(thread.get());
  // Our copy of the writing end goes, so the reader sees the end once the child exits.
  writeEnd.reset();
  input.reset();
  return std::unique_ptr<Process>(
      std::make_unique<WindowsProcess>(std::move(process), info.dwProcessId, std::move(job), std::move(readEnd)));
}

}  // namespace platform
