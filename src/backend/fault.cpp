#include "backend/fault.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "logging/log.h"

namespace backend {
namespace {

FaultHooks* gHooks = nullptr;
pid_t gStartupThread = 0;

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
  if (gHooks && gHooks->beforeReport) gHooks->beforeReport();
  logging::SetLogLevel(3);
  if (gHooks && gHooks->reopenLog) gHooks->reopenLog();
  logging::Errorf("%v\n%s\n", util::Error{text}, trace);
  if (gHooks && gHooks->report) gHooks->report(text);
  if (gHooks && gHooks->closeLog) gHooks->closeLog();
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

void onSignal(int sig, siginfo_t*, void*) {
  if (currentThread() != gStartupThread) {
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  std::string text = std::string("signal ") + strsignal(sig);
  handleFault(text, 2);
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

void InstallFaultHandler(FaultHooks hooks) {
  static FaultHooks stored;
  stored = std::move(hooks);
  gHooks = &stored;
  gStartupThread = currentThread();
  gPreviousTerminate = std::set_terminate(onTerminate);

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
