// The termination waiter while termination signals keep coming, as when a
// second SIGTERM lands during the shutdown.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "shell/os.h"

namespace shell {
namespace {

void ignoreSignal(int) {}

// The signal handler, on whichever thread it runs, never writes to a
// descriptor a waiter is closing or has closed: the number may already name
// a file the shutdown writes.
TEST(TerminationWaiter, ASignalDuringAWaitersEndReachesNoClosedDescriptor) {
  // Outside a waiter the signal is harmless here.
  struct sigaction harmless {}, saved {};
  harmless.sa_handler = ignoreSignal;
  sigemptyset(&harmless.sa_mask);
  ASSERT_EQ(sigaction(SIGTERM, &harmless, &saved), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  // Raised on its own thread, the handler runs there, beside the waiter's
  // thread (a process-wide signal would mostly go to the waiting thread).
  std::thread signaller([&] {
    while (!stop.load()) {
      raise(SIGTERM);
      sent.fetch_add(1);
      sched_yield();
    }
  });
  const std::string scratch =
      (std::filesystem::temp_directory_path() / ("hrm-waiter-" + std::to_string(getpid()))).string();
  for (int round = 0; round < 200; ++round) {
    {
      TerminationWaiter waiter;
      waiter.Wait();  // a signal ends each wait
    }
    // Most likely under a number the waiter's pipe had.
    int fd = open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    sched_yield();
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    ASSERT_EQ(st.st_size, 0) << "a signal's byte landed in a file in round " << round;
  }
  stop.store(true);
  signaller.join();
  unlink(scratch.c_str());
  sigaction(SIGTERM, &saved, nullptr);
  EXPECT_GE(sent.load(), 200);
}

}  // namespace
}  // namespace shell
