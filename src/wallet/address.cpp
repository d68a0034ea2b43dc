#include "wallet/address.h"

#include "bitcoin/base58.h"
#include "bitcoin/script.h"
#include "networks/networks.h"
#include "util/bech32/bech32.h"

namespace wallet {

util::Result<std::vector<std::uint8_t>> DestinationScript(const std::string& address) {
  auto network = networks::Active();
  if (auto decoded = bitcoin::Base58CheckDecode(address)) {
    if (decoded->version == network->Base58P2PKHVersion || decoded->version == network->Base58P2SHVersion) {
      if (decoded->payload.size() != 20) return util::Fail("invalid_address");
      auto script = decoded->version == network->Base58P2PKHVersion ? bitcoin::PayToPubKeyHash(decoded->payload)
                                                                     : bitcoin::PayToScriptHash(decoded->payload);
      if (!script) return util::Fail("script_failure");
      return *script;
    }
  }
  // Anything else, an address of the other network too, must be this
  // network's segwit address. The prefix is compared as typed, so an
  // upper-case address is refused here; and the human-readable part must be
  // the network's exactly, not merely begin with it ("tsl1x1...").
  if (!address.starts_with(network->Bech32Prefix + "1")) return util::Fail("invalid_address");
  auto squashed = bech32::DecodeSquashed(address);
  if (!squashed || squashed->hrp != network->Bech32Prefix) return util::Fail("invalid_address");
  auto script = bech32::SegWitAddressDecode(address);
  if (!script) return util::Fail("invalid_address");
  // Only version 0 has spending rules on this network: an output to any
  // later version can be taken by anyone.
  if (script->front() != 0x00) return util::Fail("invalid_address");
  return *script;
}

}  // namespace wallet
