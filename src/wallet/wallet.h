#pragma once

// The built-in wallet: its address and output script, the balances last
// fetched from the wallet backend server, and the queries of that server.
// Spending (the sweep, signing, relay) builds on this record in signsend.h.

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kvstore {
class Store;
}

namespace wallet {

// One unspent output paying to the wallet's script, as the backend lists it.
struct Utxo {
  std::string TxID;        // "txid": 64 hex digits, display (byte-reversed) order
  std::uint32_t Vout = 0;  // "vout"
  std::uint64_t Amount = 0;  // "satoshis"
};

class Wallet {
 public:
  Wallet(std::string address, std::vector<std::uint8_t> script, std::shared_ptr<kvstore::Store> db);
  ~Wallet();
  Wallet(const Wallet&) = delete;
  Wallet& operator=(const Wallet&) = delete;

  // Fixed when the record is made; a network switch needs a new wallet.
  const std::string Address;
  const std::vector<std::uint8_t> Script;  // 25-byte pay-to-public-key-hash script

  // Fetches the balances; on failure logs and keeps the previous ones.
  void Update();
  // Spendable then maturing, as last fetched; no request.
  std::pair<std::uint64_t, std::uint64_t> GetBalance() const;
  std::uint64_t Spendable() const { return spendable_.load(); }
  std::uint64_t Maturing() const { return maturing_.load(); }

  // The unspent outputs paying to Script, in the backend's order.
  util::Result<std::vector<Utxo>> Utxos() const;

  // BackendUrl(endpoint + "/" + Script in lower-case hexadecimal).
  util::Result<std::string> ScriptUrl(const std::string& endpoint) const;

 private:
  // Written by Update on the balance loop; atomic so that any thread may read.
  std::atomic<std::uint64_t> spendable_{0};
  std::atomic<std::uint64_t> maturing_{0};
  // The wallet store: held open for the wallet's life, never read or written.
  std::shared_ptr<kvstore::Store> db_;
};

// HRMBackend of the active network followed by `path`. Fails, without any
// request being made, on a network that has no wallet backend (testnet).
util::Result<std::string> BackendUrl(const std::string& path);

// Opens the wallet store (WalletDB of the active network in the data
// directory) and makes a wallet with zero balances.
util::Result<std::unique_ptr<Wallet>> NewWallet(const std::string& address, const std::vector<std::uint8_t>& script);

// Strict decoders of the backend's replies: a member of another type, or a
// negative or fractional number where an unsigned one is expected, fails;
// unknown members are ignored and missing ones stay zero.
util::Result<std::vector<Utxo>> DecodeUtxos(const nlohmann::json& reply);
struct BalanceResponse {
  std::uint64_t Spendable = 0;  // "confirmed"
  std::uint64_t Maturing = 0;   // "maturing"
};
util::Result<BalanceResponse> DecodeBalance(const nlohmann::json& reply);

// A reply value as error texts name it: its kind, and a number's digits.
// Never the value itself: a hostile reply may be huge, or nested too deeply
// to be written out without running out of stack.
std::string DescribeJson(const nlohmann::json& value);

}  // namespace wallet
