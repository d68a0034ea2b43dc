// Preparing and signing a sweep of many small unspent outputs, as a miner
// with thousands of pool payouts has. Prints the time for each list size.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bitcoin/keys.h"
#include "bitcoin/script.h"
#include "networks/networks.h"
#include "wallet/signsend.h"

namespace {

// Builds the same list for the same n, so runs can be compared.
std::vector<wallet::Utxo> payouts(std::size_t n) {
  std::vector<wallet::Utxo> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char id[65];
    // 64 hex digits and the terminating zero fill the 65 bytes. Ids are distinct for the sizes
    // used: i = 0 gives 1, i = 1 gives 2654435762 in hex.
    std::snprintf(id, sizeof id, "%064zx", i * 2654435761u + 1);
    // Output indexes cycle through 0 to 3 and amounts run from 1000000 to 1000976.
    out.push_back(wallet::Utxo{id, static_cast<std::uint32_t>(i % 4), 1000000 + i % 977});
  }
  return out;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  // "--prepare-only" leaves out signing, for profiling the builder.
  const bool sign = !(argc > 1 && std::string(argv[1]) == "--prepare-only");
  // Selects the network before the destination address is used.
  networks::SetNetwork(false);
  const std::string destination = "VhZQQKKuZiUubne2R2hyqLYy9XrpjsrCzR";  // pay-to-public-key-hash
  auto key = bitcoin::PrivateKey::FromBytes(std::vector<std::uint8_t>(32, 0x11));
  // Derived from the key that signs below, so the inputs belong to that key.
  const auto walletScript = *bitcoin::PayToPubKeyHash(bitcoin::Hash160(key->GetPublicKey().Serialized()));
  wallet::Wallet w("", walletScript, nullptr);

  std::printf("%10s %14s %12s %14s\n", "outputs", "transactions", "prepare s", "sign s");
  for (std::size_t n : {1000u, 10000u, 50000u}) {
    auto utxos = payouts(n);
    double best = 1e9;
    wallet::Sweep sweep;
    // Preparation is repeated and the fastest run kept, while signing is timed once, on the sweep
    // from the last run.
    for (int run = 0; run < 5; ++run) {
      auto start = std::chrono::steady_clock::now();
      auto built = wallet::BuildSweep(utxos, destination, walletScript);
      // The clock is read before the result is checked or moved, so only BuildSweep is timed.
      best = std::min(best, seconds(std::chrono::steady_clock::now() - start));
      if (!built) {
        std::printf("sweep failed: %s\n", built.error().text.c_str());
        return 1;
      }
      sweep = std::move(*built);
    }
    auto start = std::chrono::steady_clock::now();
    for (auto& tx : sweep.transactions) {
      // With "--prepare-only" the loop ends at once and the signing column shows practically zero.
      if (!sign) break;
      if (!wallet::SignMyInputs(w, tx, *key)) return 1;
    }
    // From here on this name hides the flag of the same name, which the next list size reads
    // again.
    double sign = seconds(std::chrono::steady_clock::now() - start);
    std::printf("%10zu %14zu %12.4f %14.3f\n", n, sweep.transactions.size(), best, sign);
  }
  return 0;
}
