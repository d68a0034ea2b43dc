#pragma once

// Spending: the sweep of the whole balance to one address as one or more
// fee-paying transactions, their signing with the wallet's key and their
// relay through the wallet backend server.

#include <string>
#include <vector>

#include "bitcoin/keys.h"
#include "bitcoin/transaction.h"
#include "util/result.h"
#include "wallet/wallet.h"

namespace wallet {

// Error texts of a sweep; the page shows them as message keys.
inline constexpr const char* kInsufficientFunds = "insufficient_funds";
inline constexpr const char* kInvalidAddress = "invalid_address";
inline constexpr const char* kScriptFailure = "script_failure";
inline constexpr const char* kCouldNotCalculateFee = "could_not_calculate_fee";

// Fixed values of the sweep.
inline constexpr std::size_t kPlaceholderScriptSize = 107;  // signature push + public-key push
inline constexpr std::size_t kMaxTransactionSize = 45000;
inline constexpr std::uint64_t kMinMovedOn = 100000;  // least value carried to the next transaction
inline constexpr std::uint64_t kFeePerVirtualByte = 100;
inline constexpr std::uint64_t kMinOutputValue = 50000;
inline constexpr std::int64_t kVirtualBytesPerSigOp = 20;
// An output worth this or less costs at least as much in fee to spend as it
// brings: what one input adds to a transaction at the fee rate.
inline constexpr std::uint64_t kDustLimit = (32 + 4 + 1 + kPlaceholderScriptSize + 4) * kFeePerVirtualByte;

// A sweep ready to sign: unsigned transactions, each with one output and no
// change, the first holding the first outputs.
struct Sweep {
  std::vector<bitcoin::Transaction> transactions;
  std::uint64_t fee = 0;  // what all the transactions pay, together
  // What stays behind: outputs worth no more than the fee of spending them,
  // and those of a last transaction that could not pay its fee and the least
  // output.
  std::uint64_t leftOut = 0;
  std::size_t leftOutCount = 0;
};

// Fetches the unspent outputs and builds the sweep to `address`. Errors are
// the texts above and those of the list (wallet.h).
util::Result<Sweep> PrepareSweep(const Wallet& wallet, const std::string& address);

// The sweep of the given outputs (in the backend's order) by a wallet whose
// outputs are locked by `walletScript`; PrepareSweep without the request.
// Each outpoint is spent once, however often the list names it with the same
// amount; one named with two amounts, or a list worth more than the money
// range, refuses the sweep ("backend_invalid"). Entries whose id is not 64
// hexadecimal digits are left out. All of these are logged.
util::Result<Sweep> BuildSweep(const std::vector<Utxo>& utxos, const std::string& address,
                               bitcoin::ByteView walletScript);

// Signs every input (legacy signature hash, SIGHASH_ALL, the wallet's script
// as script code): a push of the DER signature with its hash-type byte, then a
// push of the compressed public key. On failure no input is changed.
// Unlock the key once with keyfile::LoadPrivateKey and sign all of a sweep's
// transactions with it; the password form derives the key for one call.
util::Status SignMyInputs(const Wallet& wallet, bitcoin::Transaction& tx, const bitcoin::PrivateKey& key);
util::Status SignMyInputs(const Wallet& wallet, bitcoin::Transaction& tx, const std::string& password);

// Posts the transaction, serialised and in lower-case hexadecimal, as
// {"rawtx": ...} to the backend's "tx" endpoint and returns the "txid" of the
// reply (empty when the reply has none).
util::Result<std::string> Send(const bitcoin::Transaction& tx);

}  // namespace wallet
