#pragma once

// Autostart at login. The program remembers in the marker file "auto_start"
// where it registered itself, and at each start moves an existing
// registration to wherever the program now lives.

#include <string>

#include "util/result.h"

namespace util {

inline constexpr const char* kAutoStartName = "tessle-hrm";
inline constexpr const char* kAutoStartDisplayName = "Tessle Hearth miner";
inline constexpr const char* kAutoStartMarker = "auto_start";

// One registration with the login-autostart facility.
class AutoStart {
 public:
  AutoStart(std::string name, std::string displayName, std::string command);

  Status Enable() const;
  Status Disable() const;
  // Whether the facility holds a registration under the name (whatever its command).
  bool IsEnabled() const;

  const std::string& Command() const { return command_; }

 private:
  std::string name_;
  std::string displayName_;
  std::string command_;
};

// The absolute form of the path the program was started by: `argv0` made
// absolute against the working directory. A bare name (found on PATH) gives
// the running executable's path instead.
std::string ProgramPath(const std::string& argv0);

// The start-up step: makes the process's autostart record for `programPath`
// and moves a registration left by the program at another location.
// Call once, before other threads use the record.
void InitAutoStart(const std::string& programPath);

// Enables or disables the record and keeps the marker file in step.
// "" on success, otherwise the facility's error text.
std::string SetAutoStart(bool on);

// Whether a registration under the record's name exists.
bool GetAutoStart();

// True when the path's status can be queried and it is not a directory.
bool FileExists(const std::string& path);

}  // namespace util
