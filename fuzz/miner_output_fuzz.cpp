// Console output of the miner programs, line by line through every adapter,
// then the rates read back as the hash-rate display does.

#include "fuzz_support.h"
#include "miners/adapters.h"
#include "miners/miners.h"

namespace {

const miners::ImplFactory kAdapters[] = {
    miners::NewCCMinerImpl, miners::NewCryptoDredgeMinerImpl, miners::NewTeamRedMinerImpl,
    miners::NewLyclMinerImpl, miners::NewTesshashMinerImpl,
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetUpProgram();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = fuzz::Split(fuzz::Text(data, size), '\n');
  for (const auto& make : kAdapters) {
    miners::MinerBinary binary;
    binary.MainExecutableName = "fuzz";
    miners::BinaryRunner runner(binary, nullptr, make, fuzz::RunFolder());
    runner.Debug = true;  // the output is logged too
    for (auto line : lines) runner.Impl().ParseOutput(line);
    (void)runner.HashRate();
  }
  return 0;
}
