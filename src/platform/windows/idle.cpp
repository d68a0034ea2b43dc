#include <windows.h>

#include "platform/platform.h"

namespace platform {

std::optional<std::chrono::milliseconds> UserIdleTime() {
  LASTINPUTINFO last{};
  last.cbSize = sizeof last;
  if (!GetLastInputInfo(&last)) return std::nullopt;
  // Both counts wrap after 49.7 days; their difference does not.
  return std::chrono::milliseconds(static_cast<DWORD>(GetTickCount() - last.dwTime));
}

}  // namespace platform
