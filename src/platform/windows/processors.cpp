/*
 * Counts processors from the process's affinity mask (0xB gives 3), or else those active in all
 * groups, with 1 as the floor.
 */
#include <windows.h>

#include <bit>

#include "platform.h"

namespace platform {

int UsableProcessorCount() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return std::popcount(static_cast<unsigned long long>(process));
  const DWORD active = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return active > 0 ? static_cast<int>(active) : 1;
}

}  // namespace platform
