/*
 * Keeps one process-wide record of the login registration and a marker file holding the path it
 * was made for. InitAutoStart sets the record, then compares the marker with the current path and
 * re-registers if the program has moved. SetAutoStart and GetAutoStart work on that same record,
 * and the marker is written only after a registration succeeds. Platform calls do the actual
 * registering.
 */
#include "util/autostart.h"

#include <filesystem>
#include <cstdio>
#include <memory>
#include <mutex>

#include "logging/log.h"
#include "platform/platform.h"
#include "util/util.h"

namespace util {
namespace {

std::mutex gRecordMutex;
std::unique_ptr<AutoStart> gRecord;  // guarded by gRecordMutex; set by InitAutoStart

const AutoStart& record() {
  std::lock_guard<std::mutex> lock(gRecordMutex);
  // Without the start-up step (tests, tools) the record is for this executable.
  if (!gRecord) {
    gRecord = std::make_unique<AutoStart>(kAutoStartName, kAutoStartDisplayName, platform::ExecutablePath());
  }
  return *gRecord;
}

std::string markerPath() { return DataPath(kAutoStartMarker); }

// The file holds the bare path with no line end, because InitAutoStart compares its whole content
// with the program path.
void writeMarker(const std::string& programPath) {
  std::string path = markerPath();
  if (std::FILE* out = platform::OpenStdioFile(path, "wb")) {
    std::fwrite(programPath.data(), 1, programPath.size(), out);
    std::fclose(out);
  }
  // Replaces the mode with 0644 whatever the umask was. A failure here is ignored through ec.
  std::error_code ec;
  std::filesystem::permissions(platform::PathFromUtf8(path),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                               ec);
}

std::string previousLocation() {
  std::string path = markerPath();
  // A missing or unreadable marker gives "", which InitAutoStart takes as nothing to move.
  if (!FileExists(path)) return "";
  return platform::ReadWholeFile(path).value_or("");
}

}  // namespace

AutoStart::AutoStart(std::string name, std::string displayName, std::string command)
    : name_(std::move(name)), displayName_(std::move(displayName)), command_(std::move(command)) {}

Status AutoStart::Enable() const { return platform::RegisterAutoStart(name_, displayName_, command_); }

Status AutoStart::Disable() const { return platform::UnregisterAutoStart(name_); }

bool AutoStart::IsEnabled() const { return platform::AutoStartRegistered(name_); }

std::string ProgramPath(const std::string& argv0) {
  if (argv0.find('/') == std::string::npos && argv0.find('\\') == std::string::npos) {
    return platform::ExecutablePath();
  }
  std::error_code ec;
  auto absolute = std::filesystem::absolute(platform::PathFromUtf8(argv0), ec);
  if (ec) return argv0;
  // The clean-up works on the text alone: "bin/.." is dropped without resolving symbolic links.
  return platform::PathToUtf8(absolute.lexically_normal());
}

void InitAutoStart(const std::string& programPath) {
  std::string previous = previousLocation();
  {
    // The inner block must end before record() is called below, since that locks the same
    // non-recursive mutex.
    std::lock_guard<std::mutex> lock(gRecordMutex);
    gRecord = std::make_unique<AutoStart>(kAutoStartName, kAutoStartDisplayName, programPath);
  }
  // Without a known own path there is nothing to move the registration to.
  if (previous.empty() || programPath.empty() || previous == programPath) return;

  AutoStart old(kAutoStartName, kAutoStartDisplayName, previous);
  // The lookup goes by name only, so a registration with some other command is moved too.
  if (!old.IsEnabled()) return;
  logging::Debugf("Autostart was enabled on a different location.\nOld location: %s\nNew location: %s\nMoving it.",
                  previous, programPath);
  // The marker still names the old location after a failure here, so the next start tries again.
  if (!old.Disable()) return;
  if (!record().Enable()) return;
  writeMarker(programPath);
}

std::string SetAutoStart(bool on) {
  const AutoStart& r = record();
  if (on) {
    // Returning early leaves the marker as it was when the registration fails.
    if (auto status = r.Enable(); !status) return status.error().text;
    writeMarker(r.Command());
    return "";
  }
  if (auto status = r.Disable(); !status) return status.error().text;
  std::error_code ec;
  // A marker that is already gone is no error, and a failed removal does not change the result.
  std::filesystem::remove(platform::PathFromUtf8(markerPath()), ec);
  return "";
}

bool GetAutoStart() { return record().IsEnabled(); }

bool FileExists(const std::string& path) {
  std::error_code ec;
  // Symbolic links are followed, so a link counts as its target and a dangling link as missing.
  auto status = std::filesystem::status(platform::PathFromUtf8(path), ec);
  if (ec || !std::filesystem::exists(status)) return false;
  return !std::filesystem::is_directory(status);
}

}  // namespace util
