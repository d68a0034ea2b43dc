#pragma once

// Reading the output of `lspci -mm`, apart from running it, so that the
// fuzzing harness can feed it any text.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The names (vendor and device) of the display-class lines of the listing.
std::vector<std::string> AdaptersFromLspci(std::string_view output);

}  // namespace platform
