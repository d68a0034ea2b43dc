#pragma once

// The rendezvous channels under the names the modules above the platform
// layer use.

#include "base/channel.h"

namespace util {

using base::Channel;
using base::Select;
using base::SelectResult;

}  // namespace util
