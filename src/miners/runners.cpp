/*
 * Chooses the adapter for a miner program by the beginning of its executable's name and builds a
 * runner around it, failing before a runner is constructed when no row of the prefix table fits.
 */
#include "miners/adapters.h"
#include "miners/miners.h"
#include "util/util.h"

namespace miners {

namespace {

struct AdapterPrefix {
  const char* prefix;
  std::unique_ptr<MinerImpl> (*make)(BinaryRunner&);
};

// Tested in this order, case significant; the first match wins.
constexpr AdapterPrefix kAdapterPrefixes[] = {
    {"lycl", NewLyclMinerImpl},
    {"ccminer", NewCCMinerImpl},
    {"teamred", NewTeamRedMinerImpl},
    {"CryptoDredge", NewCryptoDredgeMinerImpl},
    {"TesshashMiner", NewTesshashMinerImpl},
};

}  // namespace

ImplFactory ImplFactoryFor(const std::string& mainExecutableName) {
  for (const auto& row : kAdapterPrefixes) {
    if (mainExecutableName.starts_with(row.prefix)) return row.make;
  }
  // Becomes an empty std::function, which NewBinaryRunner tests as false.
  return nullptr;
}

util::Result<std::unique_ptr<BinaryRunner>> NewBinaryRunner(const MinerBinary& binary,
                                                             util::Channel* prerequisiteInstall) {
  // For example "ccminer-x64" selects the "ccminer" row, while "CCMiner" selects none.
  auto make = ImplFactoryFor(binary.MainExecutableName);
  if (!make) return util::Fail("Could not determine implementation for miner binary");
  return std::make_unique<BinaryRunner>(binary, prerequisiteInstall, make, util::DataDirectory());
}

}  // namespace miners
