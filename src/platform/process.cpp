// The parts of running a program that need nothing of the system beyond
// StartProcess and Process.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace platform {

// Reads to the end of the output before waiting, since a child blocked on a full pipe would never
// exit. Output is dropped when the exit status is not zero.
base::Result<std::string> RunAndCapture(const ProcessOptions& options) {
  ProcessOptions capture = options;
  capture.captureOutput = true;
  auto process = StartProcess(capture);
  if (!process) return std::unexpected(process.error());
  std::string output;
  char buffer[4096];
  long n;
  while ((n = (*process)->ReadOutput(buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  int status = (*process)->Wait();
  if (status != 0) return base::Fail("exit status " + std::to_string(status));
  return output;
}

// A second thread keeps the deadline while this one reads. Both may kill the process, and the
// thread is joined before the locals it captured by reference go away.
base::Result<std::string> RunAndCaptureWithin(const ProcessOptions& options, std::chrono::milliseconds limit,
                                              std::size_t maxOutput) {
  ProcessOptions capture = options;
  capture.captureOutput = true;
  auto started = StartProcess(capture);
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<Process> process = std::move(*started);

  std::mutex mu;
  std::condition_variable finished;
  bool done = false;      // guarded by mu
  bool timedOut = false;  // guarded by mu
  std::thread deadline([&] {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate covers both a spurious wakeup and a process that finished before this wait
    // began.
    if (!finished.wait_for(lock, limit, [&] { return done; })) {
      timedOut = true;
      process->Kill();
    }
  });

  std::string output;
  bool tooLong = false;
  char buffer[4096];
  long n;
  while ((n = process->ReadOutput(buffer, sizeof buffer)) > 0) {
    // The limit is checked before appending: with 65536 allowed and 65000 held, a chunk of 600
    // ends the run, while one of 536 still fits.
    if (output.size() + static_cast<std::size_t>(n) > maxOutput) {
      tooLong = true;
      process->Kill();
      break;
    }
    output.append(buffer, static_cast<std::size_t>(n));
  }
  int status = process->Wait();
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  finished.notify_all();
  deadline.join();
  // The join makes timedOut readable without the lock. The causes are tested first because a
  // killed process would otherwise be reported by its exit status alone.
  if (timedOut) return base::Fail("no answer within " + std::to_string(limit.count()) + " ms");
  if (tooLong) return base::Fail("more than " + std::to_string(maxOutput) + " bytes of output");
  if (status != 0) return base::Fail("exit status " + std::to_string(status));
  return output;
}

std::vector<std::string> NvidiaSmiArguments() {
  // Each output line carries the fields in this order, without header or units, so whoever parses
  // it depends on the order.
  return {"--query-gpu=index,pci.bus_id,name,temperature.gpu,fan.speed,power.draw",
          "--format=csv,noheader,nounits"};
}

}  // namespace platform
