#pragma once

// The ground types under the names the modules above the platform layer use.

#include "base/result.h"

namespace util {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

}  // namespace util
