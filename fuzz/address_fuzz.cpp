// The address a user types into the send form, on both networks (seeds from
// the address tests).

#include "fuzz_support.h"
#include "networks/networks.h"
#include "wallet/address.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetUpProgram();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string address(fuzz::Text(data, size));
  for (bool testnet : {false, true}) {
    networks::SetNetwork(testnet);
    auto script = wallet::DestinationScript(address);
    // Every script pays somewhere: at least an opcode and a pushed program.
    if (script && script->size() < 2) fuzz::Fail("script too short");
  }
  return 0;
}
