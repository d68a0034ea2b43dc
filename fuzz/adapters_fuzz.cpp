// The graphics adapter listing (`lspci -mm` output) and the classification
// of the names found in it.

#include "fuzz_support.h"
#include "platform/posix/lspci.h"
#include "util/gpus.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetUpProgram();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto names = platform::AdaptersFromLspci(fuzz::Text(data, size));
  for (const auto& name : names) {
    if (name.empty() || name.size() > size) fuzz::Fail("adapter name out of thin air");
  }
  const auto gpus = util::GetGPUsFromStrings(names);
  if (gpus.size() != names.size()) fuzz::Fail("one adapter per name");
  return 0;
}
