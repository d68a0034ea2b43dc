// The release feed and the version numbers of its tags.

#include "fuzz_support.h"
#include "json_input.h"
#include "util/versioncheck.h"

// Passes the input's first JSON value to the release decoder and reads each decoded tag as a
// version number; results are dropped, so only crashes count.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetUpProgram();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto feed = fuzz::FirstJsonValue(fuzz::Text(data, size));
  if (!feed) return 0;
  auto releases = util::DecodeReleases(*feed);
  if (!releases) return 0;
  for (const auto& release : *releases) (void)util::VersionStringToNumeric(release.Tag);
  return 0;
}
