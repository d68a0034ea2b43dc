// The wallet backend's replies: unspent outputs and balances.

#include "fuzz_support.h"
#include "json_input.h"
#include "wallet/wallet.h"

// Decodes one JSON value as unspent outputs, as a balance and as a description, and bounds the
// text that comes back by the input's size.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetUpProgram();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = fuzz::FirstJsonValue(fuzz::Text(data, size));
  if (!reply) return 0;
  if (auto utxos = wallet::DecodeUtxos(*reply)) {
    for (const auto& utxo : *utxos) {
      if (utxo.TxID.size() > size) fuzz::Fail("transaction id longer than the reply");
    }
  }
  (void)wallet::DecodeBalance(*reply);
  // A 10-byte input may give a description of at most 74 bytes.
  if (wallet::DescribeJson(*reply).size() > size + 64) fuzz::Fail("description longer than the value");
  return 0;
}
