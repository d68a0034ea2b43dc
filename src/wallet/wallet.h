#pragma once

// The built-in wallet: its address and output script, the balances last
// fetched from the wallet backend server, and the queries of that server.
// Spending (the sweep, signing, relay) builds on this record in signsend.h.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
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

// Why the list of unspent outputs could not be had: the backend could not be
// asked or did not answer with JSON ("backend_failure"), answered a list that
// cannot be trusted ("backend_invalid"), or a list longer than kMaxUtxos
// ("too_many_outputs"). The text says what exactly.
inline constexpr const char* kBackendFailure = "backend_failure";
inline constexpr const char* kBackendInvalid = "backend_invalid";
inline constexpr const char* kTooManyOutputs = "too_many_outputs";
struct UtxoError {
  std::string key;
  std::string text;
};
using UtxoResult = std::expected<std::vector<Utxo>, UtxoError>;

class Wallet {
 public:
  Wallet(std::string address, std::vector<std::uint8_t> script, std::shared_ptr<kvstore::Store> db);
  ~Wallet();
  Wallet(const Wallet&) = delete;
  Wallet& operator=(const Wallet&) = delete;

  // Fixed when the record is made; a network switch needs a new wallet.
  const std::string Address;
  const std::vector<std::uint8_t> Script;  // 25-byte pay-to-public-key-hash script

  // Fetches the balances; on failure logs, keeps the previous ones and
  // answers false.
  bool Update();
  // Spendable then maturing, as last fetched; no request.
  std::pair<std::uint64_t, std::uint64_t> GetBalance() const;
  std::uint64_t Spendable() const { return spendable_.load(); }
  std::uint64_t Maturing() const { return maturing_.load(); }

  // The unspent outputs paying to Script, in the backend's order.
  UtxoResult Utxos() const;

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

// The most unspent outputs a list may hold: far more than a sweep of one
// go needs, and within reach of the memory a sweep takes (a few hundred
// bytes an output).
inline constexpr std::size_t kMaxUtxos = 1'000'000;
// The most one entry of the list may take as text.
inline constexpr std::size_t kMaxUtxoEntrySize = 4096;


// Reads the backend's list of unspent outputs as it arrives, one entry at a
// time, so that only the entries themselves are kept. Every entry must be an
// object with "txid" (text), "vout" (a whole number up to 2^32 - 1) and
// "satoshis" (a whole number within the money range), each exactly once;
// other members are ignored. An entry that breaks any of these refuses the
// whole list: its amounts are what the fee is taken from, and the signature
// does not cover them. A list that is null is empty.
class UtxoListReader {
 public:
  // False once the list is refused; Finish then says why.
  bool Feed(std::string_view chunk);
  UtxoResult Finish();

 private:
  bool fail(std::string key, std::string text);
  bool element();
  enum class State { kStart, kOther, kExpectEntry, kAfterEntry, kInEntry, kDone };
  State state_ = State::kStart;
  std::string entry_;  // the entry being read, or the whole reply when it is no list
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool firstEntry_ = true;
  std::deque<Utxo> utxos_;
  std::optional<UtxoError> error_;
};

// The whole reply at once, through the reader.
UtxoResult DecodeUtxos(std::string_view body);

// Strict decoder of the balance reply: a member of another type, or a
// negative or fractional number where an unsigned one is expected, fails;
// unknown members are ignored and missing ones stay zero.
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
