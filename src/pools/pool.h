#pragma once

// The pools miners can be pointed at. The wallet's address is the user name
// everywhere, so payouts go straight into the built-in wallet.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"

namespace pools {

class Pool {
 public:
  virtual ~Pool() = default;

  // The pool's fee in percent (2.0 means 2 %).
  virtual double GetFee() = 0;
  // The fixed identifier stored as the "pool" setting.
  virtual int GetID() const = 0;
  virtual std::string GetName() const = 0;
  virtual std::string GetPassword() const = 0;
  // The payout pending at the pool for the address, in smallest units; 0
  // when the pool's answer names none, nullopt when it could not be asked.
  virtual std::optional<std::uint64_t> GetPendingPayout() = 0;
  virtual std::string GetStratumUrl() const = 0;
  virtual std::string GetUsername() const = 0;
  // Opens the user's browser on PayoutPage(address), if the pool has one.
  void OpenBrowserPayoutInfo(const std::string& address) const;
  // The page showing the payouts for the address; empty when the pool has none.
  virtual std::string PayoutPage(const std::string& address) const = 0;
};

// Whole coins, as the pools' replies give them, to smallest units: times
// 10^8, truncated toward zero, where the decimal the reply wrote is what is
// truncated (0.29 gives 29,000,000, not one less). Negative and NaN give 0,
// huge values the maximum.
std::uint64_t ConvertPayout(double coins);

// The maker's pool through the proxy node of the active network.
std::unique_ptr<Pool> NewRelaypool(const std::string& address);

// The P2Pool node behind the proxy node. It caches the pending payout for 120
// seconds and asks for its fee at most every 30 minutes.
class P2Pool : public Pool {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kPayoutCache{120};
  static constexpr std::chrono::seconds kFeeInterval{1800};
  static constexpr double kFallbackFee = 2.0;

  // `clock` replaces the steady clock (tests).
  explicit P2Pool(std::string address, Clock clock = {});

  // The node's "fee" plus its "donation_proportion" (a fraction, so times
  // 100), both in percent; 2.0 when the statistics cannot be had.
  double GetFee() override;
  int GetID() const override { return 2; }
  std::string GetName() const override { return "P2Pool"; }
  std::string GetPassword() const override { return "x"; }
  std::optional<std::uint64_t> GetPendingPayout() override;
  std::string GetStratumUrl() const override { return stratum_; }
  std::string GetUsername() const override { return Address; }
  std::string PayoutPage(const std::string& address) const override;

  const std::string Address;

 private:
  std::chrono::steady_clock::time_point now() const;

  Clock clock_;
  std::string url_;      // the node's RelaypoolURL, ends in "/"
  std::string stratum_;
  // Page calls may ask for the fee on several threads at once; the lock is
  // never held across a request.
  mutable base::Mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> lastFetchedPayout_ HRM_GUARDED_BY(mu_);
  std::optional<std::uint64_t> lastPayout_ HRM_GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> lastFetchedFee_ HRM_GUARDED_BY(mu_);
  double lastFee_ HRM_GUARDED_BY(mu_) = kFallbackFee;
};

std::unique_ptr<P2Pool> NewP2Pool(const std::string& address, P2Pool::Clock clock = {});
std::unique_ptr<Pool> NewHashalot(const std::string& address);
std::unique_ptr<Pool> NewSuprnova(const std::string& address);
std::unique_ptr<Pool> NewZergpool(const std::string& address);

// New pool objects for the address: testnet [Relaypool]; mainnet [Hashalot,
// Zergpool, Suprnova, P2Pool].
std::vector<std::unique_ptr<Pool>> GetPools(const std::string& address, bool testnet);

// The pool of GetPools with that identifier, or the list's first.
std::unique_ptr<Pool> GetPool(int id, const std::string& address, bool testnet);

}  // namespace pools
