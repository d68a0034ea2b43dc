#pragma once

// Constructors of the adapter of each miner program. NewBinaryRunner picks
// one by the beginning of the catalogue's executable name.

#include <memory>

namespace miners {

class BinaryRunner;
class MinerImpl;

std::unique_ptr<MinerImpl> NewCCMinerImpl(BinaryRunner& runner);
std::unique_ptr<MinerImpl> NewCryptoDredgeMinerImpl(BinaryRunner& runner);
std::unique_ptr<MinerImpl> NewTeamRedMinerImpl(BinaryRunner& runner);
std::unique_ptr<MinerImpl> NewLyclMinerImpl(BinaryRunner& runner);
std::unique_ptr<MinerImpl> NewTesshashMinerImpl(BinaryRunner& runner);

}  // namespace miners
