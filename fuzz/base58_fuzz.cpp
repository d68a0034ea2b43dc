// Base58 and base58check decoding; whatever decodes encodes back to the same
// text.

#include "bitcoin/base58.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::Text(data, size);
  if (auto bytes = bitcoin::Base58Decode(text)) {
    if (bitcoin::Base58Encode(*bytes) != text) fuzz::Fail("base58 round trip");
  }
  if (auto check = bitcoin::Base58CheckDecode(text)) {
    if (bitcoin::Base58CheckEncode(check->version, check->payload) != text) fuzz::Fail("base58check round trip");
  }
  return 0;
}
