// Consent in a data folder below a user folder whose name no Windows code
// page spells. Runs on every system (under wine for Windows).

#include <gtest/gtest.h>

#include "platform/test_support.h"
#include "tracking/matomo.h"

namespace tracking {
namespace {

using platform::testing::NonAsciiDataFolder;

TEST(NonAsciiDataFolder, WithheldConsentStaysWithheldAcrossStarts) {
  NonAsciiDataFolder data;
  StartTracker();
  DisableTracking();
  StopTracker();
  EXPECT_EQ(data.Read("tracking"), "0");

  // The next start reads the file instead of taking consent as new.
  StartTracker();
  EXPECT_EQ(TrackingEnabled(), "0");
  StopTracker();
  EXPECT_EQ(data.Read("tracking"), "0");
}

}  // namespace
}  // namespace tracking
