// The update notifier's operations and autostart.

#include "backend/backend.h"
#include "logging/log.h"
#include "util/autostart.h"
#include "util/versioncheck.h"

namespace backend {

bool Backend::UpdateAvailable() { return util::UpdateAvailable(); }

std::vector<std::string> Backend::VersionDetails() {
  auto details = util::VersionDetails();
  // Copies the elements in order into the vector type this interface returns.
  return {details.begin(), details.end()};
}

void Backend::OpenDownloadUrl(const std::string& address) { util::OpenDownloadUrl(address); }

void Backend::UpdateLoop() {
  bool announced = false;  // one notification per release seen, not one a check
  util::UpdateLoop(
      [this, &announced](bool available) {
        logging::LoggedPass("Update loop", [&] {
          emit("updateAvailable", available);
          if (available && !announced) notify("update_available");
          announced = available;
        });
      },
      signals_->stopUpdate, timing_.updateInterval);
}

bool Backend::GetAutoStart() { return autoStartAvailable_ && util::GetAutoStart(); }
void Backend::SetAutoStart(bool on) {
  if (autoStartAvailable_) (void)util::SetAutoStart(on);
}

}  // namespace backend
