// A build without the window links no X11: the user's idle time is never
// known, so the pause while the computer is in use is not offered.
#include "platform/platform.h"

namespace platform {

std::optional<std::chrono::milliseconds> UserIdleTime() { return std::nullopt; }

}  // namespace platform
