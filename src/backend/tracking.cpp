// Usage-tracking consent and the project's links.

#include "backend/backend.h"
#include "tracking/matomo.h"
#include "util/endpoints.h"
#include "util/util.h"

namespace backend {

// Consent is held by the tracking module, so all three methods forward to it and no copy here can
// drift.
void Backend::EnableTracking() { tracking::EnableTracking(); }
void Backend::DisableTracking() { tracking::DisableTracking(); }
// The answer is text, so callers must compare it, not test it as a bool.
std::string Backend::TrackingEnabled() const { return tracking::TrackingEnabled(); }

void Backend::ReportIssue() { util::OpenBrowser(util::Endpoint(util::endpoint::kIssuePage)); }

}  // namespace backend
