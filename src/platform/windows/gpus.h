#pragma once

// The two ways of listing graphics adapters, for the tests.

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform::windows {

// The names printed by the listing tool; nullopt when it cannot start.
std::optional<std::vector<std::string>> ListAdaptersWithTool(const ProcessOptions& tool);
// The hardware adapters DXGI knows.
std::vector<std::string> ListAdaptersThroughDxgi();
// The tool's listing, or DXGI's when the tool cannot start or lists nothing.
std::vector<std::string> ListVideoAdaptersWith(const ProcessOptions& tool);
// The wmic.exe that runs: the first in a fully named folder of PATH, else
// the one in the system folder's wbem.
std::string WmicPath();
// wmic's listing of the video controllers.
ProcessOptions WmicListing();

}  // namespace platform::windows
