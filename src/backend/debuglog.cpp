// Showing the user where debug.log is.

#include "backend/backend.h"
#include "logging/log.h"
#include "util/util.h"

namespace backend {

std::string Backend::OpenLogFolder() {
  if (linksInPage_) return util::DataPath("debug.log");
  logging::Infof("Opening the data folder %s", util::DataDirectory());
  util::OpenBrowser(util::DataDirectory());
  return "";
}

}  // namespace backend
