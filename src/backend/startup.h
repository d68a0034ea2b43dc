#pragma once

namespace backend {

// The modules' start-up steps, in their order, before the entry point's own
// work: the proxy-node selection, the autostart record, the known-GPU table,
// the release feed (fetched in the background) and the language matcher.
// `argv0` is the path the program was started by.
void ModuleStartup(const char* argv0);

}  // namespace backend
