#include "backend/startup.h"

#include "networks/networks.h"
#include "util/autostart.h"
#include "util/gpus.h"
#include "util/languages.h"
#include "util/versioncheck.h"

namespace backend {

void ModuleStartup(const char* argv0) {
  networks::SelectClosestNode();
  util::InitAutoStart(util::ProgramPath(argv0 ? argv0 : ""));
  (void)util::KnownGPUs();
  util::StartReleaseFeed();
  (void)util::SupportedLanguages();
}

}  // namespace backend
