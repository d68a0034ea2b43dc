// The key file as the wallet finds it at start: the public key, the address
// and script made from it, and the sealed private key opened with the
// password the seeds were made with ("fuzz").

#include "fuzz_support.h"
#include "keyfile/keyfile.h"
#include "networks/networks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetUpProgram();
  networks::SetNetwork(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::WriteFile(keyfile::keyFile(), fuzz::Text(data, size));
  const auto publicKey = keyfile::loadPublicKey();
  if (keyfile::KeyFileValid() != (publicKey.size() == 33)) fuzz::Fail("validity and public key disagree");
  if (keyfile::GetAddress().empty()) fuzz::Fail("no address");
  (void)keyfile::GetScript();
  // One scrypt derivation per try: only inputs of the right length get that far.
  auto key = keyfile::LoadPrivateKey("fuzz");
  if (key && size != keyfile::kKeyFileSize) fuzz::Fail("key from a file of the wrong length");
  return 0;
}
