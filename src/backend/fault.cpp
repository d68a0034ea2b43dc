#include "backend/fault.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <exception>
#include <memory>

#include "logging/log.h"
#include "platform/platform.h"
#include "shell/shell.h"
#include "util/util.h"

namespace backend {
namespace {

FaultHooks* gHooks = nullptr;
pid_t gStartupThread = 0;

// Paths and the descriptor are ready before any signal: nothing is built
// while one is handled.
constexpr std::size_t kPathRoom = 4096;
char gLogPath[kPathRoom];
char gCrashPath[kPathRoom];
int gSignalLogFd = -1;
long gUtcOffset = 0;  // seconds east of UTC when the handler was installed

pid_t currentThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// "binary(_ZN7backend3fooEv+0x12) [0x...]" becomes "backend::foo() +0x12 (binary)".
std::string readableFrame(const char* symbol) {
  std::string s(symbol);
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  auto close = s.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return s;
  std::string binary = s.substr(0, open);
  std::string mangled = s.substr(open + 1, (plus < close ? plus : close) - open - 1);
  std::string offset = plus < close ? s.substr(plus, close - plus) : "";
  if (mangled.empty()) return "?? (" + binary + ")" + s.substr(close + 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                    std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  return name + " " + offset + " (" + binary + ")";
}

[[noreturn]] void handleFault(const std::string& text, int skipFrames) {
  // Run once: a fault inside the handler must not loop.
  static bool handling = false;
  if (handling) _exit(0);
  handling = true;
  std::string trace = StackTrace(skipFrames);
  // An exception's trace starts where it was thrown: drop the unwinder's frames.
  if (auto at = trace.rfind("__cxa_throw"); at != std::string::npos) {
    auto header = trace.substr(0, trace.find('\n') + 1);
    trace = header + trace.substr(trace.find('\n', at) + 1);
  }
  platform::KillRegisteredProcessGroups();
  if (gHooks && gHooks->beforeReport) gHooks->beforeReport();
  logging::SetLogLevel(3);
  if (gHooks && gHooks->reopenLog) gHooks->reopenLog();
  logging::Errorf("%v\n%s\n", util::Error{text}, trace);
  if (gHooks && gHooks->report) gHooks->report(text);
  if (gHooks && gHooks->closeLog) gHooks->closeLog();
  // The log may be out of reach too (a read-only data folder): the user is
  // told where they will look.
  shell::ShowFatalMessage(text + "\n\nThe details are in " + std::string(gLogPath) + ".");
  _exit(0);
}

std::terminate_handler gPreviousTerminate = nullptr;

void onTerminate() {
  if (currentThread() != gStartupThread) {
    if (gPreviousTerminate) gPreviousTerminate();
    std::abort();
  }
  std::string text = "unknown fault";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
  }
  // Uncaught exceptions are not unwound before terminate, so the trace still
  // shows where the exception was thrown.
  handleFault(text, 2);
}

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// ---- The signal path: async-signal-safe calls only ----


const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "Segmentation fault";
    case SIGBUS: return "Bus error";
    case SIGFPE: return "Floating point exception";
    case SIGILL: return "Illegal instruction";
    case SIGABRT: return "Aborted";
    default: return "Unknown signal";
  }
}

// Appends text to a fixed buffer, never past its end.
struct Line {
  char text[256];
  std::size_t size = 0;
  void Add(const char* s) {
    while (*s && size < sizeof text) text[size++] = *s++;
  }
  void Number(long value, int width) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && n < 24);
    while (n < width && n < 24) digits[n++] = '0';
    while (n > 0 && size < sizeof text) text[size++] = digits[--n];
  }
};

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The log's own prefix, "2006/01/02 15:04:05.000000 ", from the clock and
// the offset noted at installation (localtime is not safe here).
void addTimestamp(Line& line) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  long long seconds = static_cast<long long>(now.tv_sec) + gUtcOffset;
  long long days = seconds / 86400;
  long long rest = seconds % 86400;
  // Civil date from days since 1970-01-01.
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long day = doy - (153 * mp + 2) / 5 + 1;
  long long month = mp < 10 ? mp + 3 : mp - 9;
  long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  line.Number(static_cast<long>(year), 4);
  line.Add("/");
  line.Number(static_cast<long>(month), 2);
  line.Add("/");
  line.Number(static_cast<long>(day), 2);
  line.Add(" ");
  line.Number(static_cast<long>(rest / 3600), 2);
  line.Add(":");
  line.Number(static_cast<long>(rest / 60 % 60), 2);
  line.Add(":");
  line.Number(static_cast<long>(rest % 60), 2);
  line.Add(".");
  line.Number(now.tv_nsec / 1000, 6);
  line.Add(" ");
}

[[noreturn]] void handleSignal(int sig) {
  // The miners first: they must not outlive a process that may hang below.
  platform::KillRegisteredProcessGroups();
  int fd = gSignalLogFd >= 0 ? gSignalLogFd : ::open(gLogPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  Line line;
  addTimestamp(line);
  line.Add("[ERROR] signal ");
  line.Add(signalName(sig));
  line.Add("\nstack of the start-up thread:\n");
  if (fd >= 0) {
    writeAll(fd, line.text, line.size);
    void* frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, fd);
    writeAll(fd, "\n", 1);
  }
  // The usage event is sent by the next start.
  if (gCrashPath[0] != '\0') {
    int crash = ::open(gCrashPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (crash >= 0) {
      Line text;
      text.Add("signal ");
      text.Add(signalName(sig));
      writeAll(crash, text.text, text.size);
      ::close(crash);
    }
  }
  _exit(0);
}

void onSignal(int sig, siginfo_t*, void*) {
  if (currentThread() != gStartupThread) {
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  handleSignal(sig);
}

void copyPath(char (&to)[kPathRoom], const std::string& from) {
  std::size_t n = std::min(from.size(), kPathRoom - 1);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

// A crash report the last run's signal left behind goes out now.
void reportPreviousCrash(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[256];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  ::unlink(path.c_str());
  if (n > 0 && gHooks && gHooks->report) gHooks->report(std::string(buffer, static_cast<std::size_t>(n)));
}

}  // namespace

std::string StackTrace(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
  std::string out = "stack of the start-up thread:\n";
  for (int i = skip; i < n; i++) {
    out += "  ";
    out += symbols ? readableFrame(symbols.get()[i]) : "??";
    out += "\n";
  }
  return out;
}

void SetFaultPathsForTest(const std::string& logPath, const std::string& crashReportPath) {
  copyPath(gLogPath, logPath);
  copyPath(gCrashPath, crashReportPath);
}

void InstallFaultHandler(FaultHooks hooks) {
  static FaultHooks stored;
  stored = std::move(hooks);
  gHooks = &stored;
  gStartupThread = currentThread();
  gPreviousTerminate = std::set_terminate(onTerminate);

  if (gLogPath[0] == '\0') copyPath(gLogPath, util::DataPath("debug.log"));
  if (gCrashPath[0] == '\0') copyPath(gCrashPath, util::DataPath("crash_report"));
  // Opened now when the folder is there; otherwise the signal path opens it.
  if (gSignalLogFd < 0) gSignalLogFd = ::open(gLogPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  time_t now = ::time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) != nullptr) gUtcOffset = local.tm_gmtoff;
  reportPreviousCrash(gCrashPath);

  // Signals run on their own stack so a stack overflow can still be reported.
  static std::unique_ptr<char[]> altStack(new char[1 << 16]);
  stack_t ss{};
  ss.ss_sp = altStack.get();
  ss.ss_size = 1 << 16;
  sigaltstack(&ss, nullptr);
  struct sigaction sa{};
  sa.sa_sigaction = onSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
  // Prime backtrace(): its first call loads libgcc, which is unsafe in a handler.
  void* frame[1];
  backtrace(frame, 1);
}

}  // namespace backend
