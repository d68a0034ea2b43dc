#pragma once

// Turns the address a user typed into the output script that pays it, on the
// active network: base58check pay-to-public-key-hash and pay-to-script-hash,
// and bech32 segwit addresses of witness version 0 (the only version whose
// outputs have spending rules here).

#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace wallet {

// The script, or the error "invalid_address" (any rejection) or
// "script_failure" (a base58 script could not be built).
util::Result<std::vector<std::uint8_t>> DestinationScript(const std::string& address);

}  // namespace wallet
