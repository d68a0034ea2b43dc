// fault_probe LOG CRASH_REPORT: installs the fault handler as the entry point
// does, starts a stand-in miner in a process group of its own, prints its pid
// and then raises SIGSEGV with the allocator closed: the handler must not
// allocate (inside a real fault the allocator's lock may be held). Any
// allocation ends the probe with status 42.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "backend/fault.h"
#include "platform/platform.h"

namespace {
std::atomic<bool> gAllocationClosed{false};

void* allocate(std::size_t n) {
  if (gAllocationClosed.load()) {
    const char text[] = "fault_probe: allocation in the signal path\n";
    (void)!::write(2, text, sizeof text - 1);
    ::_exit(42);
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

// Named in the trace from the probe's own symbol table.
__attribute__((noinline)) void raiseWithTheAllocatorClosed() {
  gAllocationClosed.store(true);
  ::raise(SIGSEGV);
  asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  backend::SetFaultPathsForTest(argv[1], argv[2]);
  backend::InstallFaultHandler(backend::FaultHooks{
      .beforeReport = [] {},
      .reopenLog = [] { return std::string(); },
      .report = [](const std::string&) {},
      .closeLog = [] {},
  });
  pid_t miner = ::fork();
  if (miner == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  ::setpgid(miner, miner);
  platform::RegisterProcessGroup(miner);
  std::printf("%d\n", static_cast<int>(miner));
  std::fflush(stdout);
  raiseWithTheAllocatorClosed();
  return 3;  // not reached: the handler ends the process
}
