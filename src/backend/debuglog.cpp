// Showing the user where debug.log is.

#include "backend/backend.h"
#include "logging/log.h"
#include "platform/platform.h"
#include "util/util.h"

namespace backend {

std::string Backend::OpenLogFolder() {
  if (linksInPage_) return util::DataPath("debug.log");
  logging::Infof("Opening the data folder %s", util::DataDirectory());
  // A folder is no web address: the system's file manager shows it.
  if (auto opened = platform::OpenFolder(util::DataDirectory()); !opened) logging::Error(opened.error());
  return "";
}

}  // namespace backend
