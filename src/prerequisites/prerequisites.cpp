/*
 * Maps a prerequisite's name to the work it needs; only msvcrt2013 on Windows leads to any, and
 * every other case logs or does nothing and reports success.
 */
#include "prerequisites/prerequisites.h"

#include "logging/log.h"
#include "platform/platform.h"

namespace prerequisites {

util::Status Install(const std::string& name, util::Channel* announce) {
  logging::Infof("Installing prerequisite [%s]\n", name);
  if (name == "msvcrt2013") {
    // Only Windows programs link against this runtime.
    if (std::string(platform::SystemName()) != "windows") {
      logging::Infof("Prerequisite [%s] is not needed on %s\n", name, platform::SystemName());
      return util::Ok();
    }
    return installVCRT2013(announce, SystemRuntimeSteps());
  }
  // Names are matched exactly, including letter case. An unknown one is only warned about, so it
  // does not fail the caller.
  if (name == "amddriverlinux" || name == "nvidiadriverlinux") return util::Ok();
  logging::Warnf("Unknown prerequisite requested: %s", name);
  return util::Ok();
}

}  // namespace prerequisites
