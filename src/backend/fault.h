#pragma once

// The entry point's fault handler: an unhandled exception or a fatal signal
// on any thread is written to "debug.log" with a stack trace of the faulting
// thread, the crash is reported, and the process ends with status 0, never
// with a core dump (its memory holds the wallet's secrets).

#include <functional>
#include <stdexcept>
#include <string>

namespace backend {

// What the handler does before it logs: the shutdown steps that run as a
// fault unwinds (release the lock, close the log), then how to report the
// crash and how to reopen the log.
struct FaultHooks {
  std::function<void()> beforeReport;              // release the lock, close the log
  // Opens "debug.log" again as the log file; why it could not, or empty.
  std::function<std::string()> reopenLog;
  std::function<void(const std::string&)> report;  // queue the crash usage event
  std::function<void()> closeLog;
};

// Installs the handler for the process, from the start-up thread. A crash
// that a fatal signal left for this start is reported through `report` now.
//
// A fatal signal may come in the middle of malloc or with a lock held, so its
// path only makes async-signal-safe calls: it ends the miners' process groups
// (platform::KillRegisteredProcessGroups), writes the text and the trace to a
// descriptor opened in advance, leaves the text for the next start's usage
// event and ends the process. Exceptions take the full path above.
void InstallFaultHandler(FaultHooks hooks);

// Where a fatal signal is written ("debug.log" in the data directory unless
// set) and where it leaves its text for the next start ("crash_report");
// for tests, before InstallFaultHandler.
void SetFaultPathsForTest(const std::string& logPath, const std::string& crashReportPath);

// Raised on the start-up thread for a fault the program detects itself (a
// failed NewBackend): it carries the error text.
class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& text) : std::runtime_error(text) {}
};

// The calling thread's stack as text, one frame per line, names demangled.
std::string StackTrace(int skip = 0);

}  // namespace backend
