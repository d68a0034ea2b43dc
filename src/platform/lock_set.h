#pragma once

// The instance lock is a set of locks taken one after the other (the user's
// and the data folder's); both implementations combine them here.

#include <functional>
#include <vector>

#include "platform/platform.h"

namespace platform {

// Takes each lock in order. A lock another copy holds ends the attempt as
// kAlreadyRunning, naming that lock, and lets go of those taken before it.
// A lock that cannot be taken for another reason is left out (its error is
// kept in `error` for the log); with none taken the attempt has failed.
LockAttempt AcquireLockSet(const std::vector<std::function<LockAttempt()>>& locks);

}  // namespace platform
