#pragma once

#include <string>

namespace backend {

// The modules' start-up steps, in their order, before the entry point's own
// work: the proxy-node selection, the autostart record, the known-GPU table,
// the release feed (fetched in the background) and the language matcher.
// `argv0` is the path the program was started by. Without `autoStart` (the
// demo) the user's autostart registration is left alone.
void ModuleStartup(const char* argv0, bool autoStart = true);

// Removes what interrupted whole-file replacements left in `directory`: the
// temporary files ("<name>.tmp-<pid>-<n>", "<name>.tmp") that a crash kept
// from being renamed. Some are copies of the sealed key. Only the copy that
// holds the instance lock may call it, before it writes anything.
void RemoveStaleTemporaryFiles(const std::string& directory);

}  // namespace backend
