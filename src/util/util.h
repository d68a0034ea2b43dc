#pragma once

#include <string>

namespace util {

// The program's version text.
inline constexpr const char* kVersion = "2.1-beta2-7f826b5";

// The folder that holds everything the program keeps: the user's data root
// joined with "tessle-hrm", or the relative "tessle-hrm" when there is none.
// Not created here.
std::string DataDirectory();

// A path inside the data directory.
std::string DataPath(const std::string& name);

// Opens the address in the user's browser without waiting; failures are logged.
void OpenBrowser(const std::string& url);

}  // namespace util
