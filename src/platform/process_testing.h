#pragma once

// For tests that check a process has ended: the process table as Linux's
// /proc shows it.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace platform::testing {

// Dead means gone, or a zombie nobody has reaped yet.
inline bool Dead(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits up to 20 seconds for the process to be dead.
inline bool BecomesDead(int pid) {
  for (int i = 0; i < 400; ++i) {
    if (Dead(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace platform::testing
