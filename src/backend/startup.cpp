#include "backend/startup.h"

#include "networks/networks.h"
#include "platform/platform.h"
#include "util/autostart.h"
#include "util/gpus.h"
#include "util/languages.h"
#include "util/versioncheck.h"

namespace backend {

void ModuleStartup() {
  networks::SelectClosestNode();
  util::InitAutoStart(platform::ExecutablePath());
  (void)util::KnownGPUs();
  util::StartReleaseFeed();
  (void)util::SupportedLanguages();
}

}  // namespace backend
