#pragma once

// For tests that run the program's modules against an in-process world.

#include "util/endpoints.h"
#include "util/util.h"
#include "world.h"

namespace world::testing {

// Starts the world and points the program's endpoint table (the
// "endpoints.json" of the current data directory) at it.
inline void StartForProgram(World& w) {
  // The program's client keeps connections open; the world should not wait
  // long for them when it stops.
  w.Server().set_keep_alive_timeout(1);
  w.Start();
  w.WriteEndpointsFile(util::DataDirectory());
  util::ReloadEndpointsForTest();
}

}  // namespace world::testing
