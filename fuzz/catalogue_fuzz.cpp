// The miner catalogue document, and the adapter each entry's executable name
// selects.

#include "fuzz_support.h"
#include "json_input.h"
#include "miners/miners.h"

// Pushes arbitrary bytes through JSON parsing, catalogue decoding and adapter selection; a crash
// or a broken check ends the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetUpProgram();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto document = fuzz::FirstJsonValue(fuzz::Text(data, size));
  if (!document) return 0;
  auto binaries = miners::ParseMinerBinaries(*document);
  // An object or a bare number, for example, must yield no entries.
  if (!binaries.empty() && !document->is_array()) fuzz::Fail("entries from a document that is no array");
  for (const auto& binary : binaries) (void)miners::ImplFactoryFor(binary.MainExecutableName);
  return 0;
}
