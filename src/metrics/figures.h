#pragma once

// The rendering of the rig's snapshot as Prometheus metrics.

#include <string>

namespace telemetry {
struct Snapshot;
}

namespace metrics {

struct BuildInfo {
  std::string version;
  std::string platform;
  std::string rig;  // the rig's name, so that a fleet's dashboards name rigs
};

// The whole exposition of one scrape, from one snapshot of the rig: every
// figure of it agrees with every other. Figures never known are left out;
// counters only grow for the life of the program; an adapter's series are
// labelled by its position and name alone, so that they keep their identity
// when the miners on it change (those are an info series of their own).
std::string Render(const telemetry::Snapshot& rig, const BuildInfo& build);

}  // namespace metrics
