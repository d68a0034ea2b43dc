#include <signal.h>

#include <atomic>

#include "platform/platform.h"

namespace platform {
namespace {

// A fixed table of slots read without locks; 0 marks a free slot. The miners
// and their listing runs are a handful at a time.
constexpr int kSlots = 256;
std::atomic<int> gGroups[kSlots];

}  // namespace

void RegisterProcessGroup(int group) {
  if (group <= 0) return;
  for (auto& slot : gGroups) {
    int expected = 0;
    if (slot.compare_exchange_strong(expected, group)) return;
  }
}

void UnregisterProcessGroup(int group) {
  if (group <= 0) return;
  for (auto& slot : gGroups) {
    int expected = group;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

void KillRegisteredProcessGroups() {
  static_assert(std::atomic<int>::is_always_lock_free);
  for (auto& slot : gGroups) {
    int group = slot.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
}

}  // namespace platform
