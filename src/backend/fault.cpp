#include "backend/fault.h"

#include <backtrace.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
// The C library declares basename itself; libiberty's own declaration of it
// would clash.
#define HAVE_DECL_BASENAME 1
#include <libiberty/demangle.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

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

// One fault is handled; a fault inside the handler, or on another thread
// meanwhile, waits for the process to end.
std::atomic<bool> gHandling{false};

[[noreturn]] void waitForTheEnd() {
  for (;;) ::pause();
}

[[noreturn]] void handleFault(const std::string& text, int skipFrames) {
  if (gHandling.exchange(true)) {
    // A fault inside the handler on its own thread must not loop.
    waitForTheEnd();
  }
  std::string trace = StackTrace(skipFrames);
  // An exception's trace starts where it was thrown: drop the unwinder's frames.
  if (auto at = trace.rfind("__cxa_throw"); at != std::string::npos) {
    auto header = trace.substr(0, trace.find('\n') + 1);
    trace = header + trace.substr(trace.find('\n', at) + 1);
  }
  platform::KillRegisteredProcessGroups();
  if (gHooks && gHooks->beforeReport) gHooks->beforeReport();
  logging::SetLogLevel(3);
  std::string logProblem;
  if (gHooks && gHooks->reopenLog) logProblem = gHooks->reopenLog();
  logging::Errorf("%v\n%s\n", util::Error{text}, trace);
  if (gHooks && gHooks->report) gHooks->report(text);
  if (gHooks && gHooks->closeLog) gHooks->closeLog();
  // The log may be out of reach too (a read-only data folder): then the user
  // is told where it could not be written rather than sent to look there.
  // The window system is the start-up thread's; from another thread only
  // standard error hears it.
  const std::string message =
      text + "\n\n" +
      (logProblem.empty() ? "The details are in " + std::string(gLogPath) + "."
                          : "The details could not be written to " + logProblem + ".");
  if (currentThread() == gStartupThread) shell::ShowFatalMessage(message);
  else std::fprintf(stderr, "Tessle Hearth Miner cannot go on: %s\n", message.c_str());
  _exit(0);
}

std::terminate_handler gPreviousTerminate = nullptr;

// An exception no one caught, on any thread: a fault like any other.
void onTerminate() {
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

// ---- Stack traces: safe in the signal path too ----
//
// Names, files and lines come from the program's own symbol table and
// debugging information (and the libraries' symbol tables), read by
// libbacktrace, which takes its memory straight from the system rather than
// from malloc; the state it keeps is made when the handler is installed.
// Names are demangled by libiberty's callback form, which works on the stack.

backtrace_state* gTraceState = nullptr;  // set once by prepareTraces
std::once_flag gTracesPrepared;
std::atomic<bool> gTracesReady{false};

constexpr int kMaxFrames = 64;

// Where a trace goes: the descriptor of the signal path, through a fixed
// buffer, or a string.
struct TraceOut {
  int fd = -1;
  std::string* text = nullptr;
  char buffer[512];
  std::size_t size = 0;

  void Add(const char* s, std::size_t n) {
    if (text != nullptr) {
      text->append(s, n);
      return;
    }
    while (n > 0) {
      if (size == sizeof buffer) Flush();
      std::size_t room = std::min(n, sizeof buffer - size);
      std::memcpy(buffer + size, s, room);
      size += room;
      s += room;
      n -= room;
    }
  }
  void Add(const char* s) { Add(s, std::strlen(s)); }
  void Number(unsigned long value, unsigned base) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value > 0 && n < 24);
    while (n > 0) Add(&digits[--n], 1);
  }
  void Flush() {
    if (fd >= 0) writeAll(fd, buffer, size);
    size = 0;
  }
};

void addName(TraceOut& out, const char* name) {
  auto piece = [](const char* s, std::size_t n, void* to) { static_cast<TraceOut*>(to)->Add(s, n); };
  // Plain C names do not demangle and are written as they are.
  if (cplus_demangle_v3_callback(name, DMGL_PARAMS | DMGL_ANSI, piece, &out) == 0) out.Add(name);
}

void ignoreTraceError(void*, const char*, int) {}

// Where one return address is: the function and line, and the functions
// inlined there, innermost first. The texts belong to the reader's state.
struct Place {
  const char* function;
  const char* file;
  int line;
};
struct Places {
  Place at[8];
  int count = 0;
};

int onPlace(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto& places = *static_cast<Places*>(data);
  if (places.count < 8) places.at[places.count++] = {function, file, line};
  return 0;
}

struct Symbol {
  const char* name = nullptr;
  std::uintptr_t start = 0;
};

void onSymbol(void* data, std::uintptr_t, const char* name, std::uintptr_t start, std::uintptr_t) {
  *static_cast<Symbol*>(data) = Symbol{name, start};
}

struct ReturnAddresses {
  std::uintptr_t pc[kMaxFrames];
  int count = 0;
};

int onReturnAddress(void* data, std::uintptr_t pc) {
  auto& addresses = *static_cast<ReturnAddresses*>(data);
  // The outermost frame's address is 0, less the one that points into the call.
  if (pc == 0 || pc == static_cast<std::uintptr_t>(-1)) return 1;
  addresses.pc[addresses.count++] = pc;
  return addresses.count == kMaxFrames ? 1 : 0;
}

// One line a function: "  backend::Fault::Raise() at src/backend/x.cpp:12",
// an inlined call marked so. The function itself is named from the symbol
// table, which has its whole name (the debugging information may have its
// short one only); a frame without debugging information (a system library,
// a stripped build) gets its offset into the function instead of a line.
void writeFrame(TraceOut& out, std::uintptr_t pc) {
  Places places;
  backtrace_pcinfo(gTraceState, pc, onPlace, ignoreTraceError, &places);
  Symbol symbol;
  backtrace_syminfo(gTraceState, pc, onSymbol, ignoreTraceError, &symbol);
  for (int i = 0; i < places.count; i++) {
    const Place& place = places.at[i];
    const bool inlined = i + 1 < places.count;
    const char* name = !inlined && symbol.name != nullptr ? symbol.name : place.function;
    if (name == nullptr) continue;
    out.Add("  ");
    addName(out, name);
    if (place.file != nullptr) {
      out.Add(" at ");
      out.Add(place.file);
      out.Add(":");
      out.Number(static_cast<unsigned long>(place.line), 10);
    } else if (name == symbol.name) {
      out.Add(" +0x");
      out.Number(pc - symbol.start, 16);
    }
    if (inlined) out.Add(" (inlined)");
    out.Add("\n");
    if (!inlined) return;
  }
  out.Add("  ");
  if (symbol.name != nullptr) {
    addName(out, symbol.name);
    out.Add(" +0x");
    out.Number(pc - symbol.start, 16);
  } else {
    out.Add("?? 0x");
    out.Number(pc, 16);
  }
  out.Add("\n");
}

// The calling thread's stack from `skip` frames above this function's caller.
void writeTrace(TraceOut& out, int skip) {
  if (gTraceState == nullptr) {
    out.Add("  (no trace: the symbol reader could not be set up)\n");
    return;
  }
  ReturnAddresses addresses;
  backtrace_simple(gTraceState, skip + 1, onReturnAddress, ignoreTraceError, &addresses);
  for (int i = 0; i < addresses.count; i++) writeFrame(out, addresses.pc[i]);
}

// Makes the reader's state and has it read the symbol tables and the
// debugging information's index, so that a fault only looks things up. That
// takes a fifth of a second for this program, so the handler's installation
// leaves it to a thread of its own. Nothing here allocates with malloc, so a
// fault elsewhere cannot stop it halfway.
void prepareTraces() {
  std::call_once(gTracesPrepared, [] {
    gTraceState = backtrace_create_state(nullptr, 1, ignoreTraceError, nullptr);
    TraceOut discard;  // neither descriptor nor text: the first walk only reads
    writeTrace(discard, 0);
    gTracesReady.store(true, std::memory_order_release);
  });
}

// Whether the reader is prepared, waiting for it a while: a fault that comes
// right after the start may catch it still reading, and in a fault that
// holds a lock it needs it never ends.
bool tracesReadyForSignal() {
  for (int i = 0; i < 5000; i++) {
    if (gTracesReady.load(std::memory_order_acquire)) return true;
    timespec pause{0, 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  return false;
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
  if (gHandling.exchange(true)) waitForTheEnd();
  // The miners first: they must not outlive a process that may hang below.
  platform::KillRegisteredProcessGroups();
  int fd = gSignalLogFd >= 0 ? gSignalLogFd : ::open(gLogPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  Line line;
  addTimestamp(line);
  line.Add("[ERROR] signal ");
  line.Add(signalName(sig));
  line.Add(currentThread() == gStartupThread ? "\nstack of the start-up thread:\n" : "\nstack of the faulting thread:\n");
  if (fd >= 0) {
    writeAll(fd, line.text, line.size);
    if (tracesReadyForSignal()) {
      TraceOut out;
      out.fd = fd;
      writeTrace(out, 0);
      out.Add("\n");
      out.Flush();
    } else {
      // The C library's trace names exported functions only.
      void* frames[kMaxFrames];
      backtrace_symbols_fd(frames, backtrace(frames, kMaxFrames), fd);
      writeAll(fd, "\n", 1);
    }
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

// A fatal signal on any thread: every thread's fault is logged and
// reported alike, and none leaves a core behind.
void onSignal(int sig, siginfo_t*, void*) { handleSignal(sig); }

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
  prepareTraces();
  std::string text = currentThread() == gStartupThread ? "stack of the start-up thread:\n" : "stack of the faulting thread:\n";
  TraceOut out;
  out.text = &text;
  writeTrace(out, skip);
  return text;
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

  // Signals run on their own stack so a stack overflow can still be
  // reported; the trace reader and the demangler keep their work there.
  constexpr std::size_t kSignalStack = 256 * 1024;
  static std::unique_ptr<char[]> altStack(new char[kSignalStack]);
  stack_t ss{};
  ss.ss_sp = altStack.get();
  ss.ss_size = kSignalStack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa{};
  sa.sa_sigaction = onSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
  // Prime backtrace(): its first call loads libgcc, which is unsafe in a handler.
  void* frame[1];
  backtrace(frame, 1);
  std::thread(prepareTraces).detach();
}

}  // namespace backend
