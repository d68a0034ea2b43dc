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
  auto text = fuzz::Text(data, size);
  // The unspent list is read as it arrives: cut into pieces, it must read as
  // it does whole.
  auto whole = wallet::DecodeUtxos(text);
  wallet::UtxoListReader reader;
  std::size_t step = size == 0 ? 1 : 1 + data[0] % 7;
  for (std::size_t at = 0; at < text.size() && reader.Feed(text.substr(at, step)); at += step) {
  }
  auto pieces = reader.Finish();
  if (whole.has_value() != pieces.has_value()) fuzz::Fail("the list reads differently in pieces");
  if (whole) {
    if (whole->size() != pieces->size()) fuzz::Fail("the list has another length in pieces");
    for (const auto& utxo : *whole) {
      if (utxo.TxID.size() > size) fuzz::Fail("transaction id longer than the reply");
    }
  }
  auto reply = fuzz::FirstJsonValue(text);
  if (!reply) return 0;
  (void)wallet::DecodeBalance(*reply);
  if (wallet::DescribeJson(*reply).size() > size + 64) fuzz::Fail("description longer than the value");
  return 0;
}
