// Version texts as tags and the program's own version give them.

#include "fuzz_support.h"
#include "util/versioncheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)util::VersionStringToNumeric(fuzz::Text(data, size));
  return 0;
}
