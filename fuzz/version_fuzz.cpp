// Version texts as tags and the program's own version give them: two texts,
// one per line, read as the update check reads them before comparing.

#include "fuzz_support.h"
#include "util/versioncheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto texts = fuzz::Split(fuzz::Text(data, size), '\n');
  for (auto text : {texts.front(), texts.back()}) (void)util::VersionStringToNumeric(text);
  return 0;
}
