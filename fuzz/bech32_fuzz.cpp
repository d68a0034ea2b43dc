// Bech32 strings and segwit addresses, and the regrouping of 5-bit values.

#include "fuzz_support.h"
#include "util/bech32/bech32.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::Text(data, size);
  (void)bech32::SegWitAddressDecode(text);
  if (auto squashed = bech32::DecodeSquashed(text)) (void)bech32::Bytes5to8(squashed->data);
  (void)bech32::StringToSquashedBytes(text);

  // Bytes regrouped into 5-bit values and back are the same bytes.
  bech32::Values bytes(data, data + size);
  auto five = bech32::ByteSquasher(bytes, 8, 5);
  if (!five) fuzz::Fail("8 to 5 bits");
  auto back = bech32::Bytes5to8(*five);
  if (!back || *back != bytes) fuzz::Fail("5 to 8 bits round trip");
  return 0;
}
