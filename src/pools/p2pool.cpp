#include "logging/log.h"
#include "networks/networks.h"
#include "pools/payout_impl.h"
#include "pools/pool.h"
#include "util/http.h"

namespace pools {

// The node is read from the active network once; an object made before a network switch stays with
// the old node.
P2Pool::P2Pool(std::string address, Clock clock)
    : Address(std::move(address)),
      clock_(std::move(clock)),
      url_(networks::Active()->RelaypoolURL),
      stratum_(networks::Active()->RelaypoolStratum) {}

std::chrono::steady_clock::time_point P2Pool::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<std::uint64_t> P2Pool::GetPendingPayout() {
  {
    base::MutexLock lock(mu_);
    if (lastFetchedPayout_ && now() - *lastFetchedPayout_ <= kPayoutCache) return lastPayout_;
  }
  std::optional<std::uint64_t> payout;
  auto reply = util::GetJson(url_ + "current_payouts");
  if (!reply) {
    logging::Warnf("Unable to fetch p2pool payouts: %s", reply.error().text);
  } else {
    auto coins = detail::numberAt(*reply, {Address});
    payout = coins ? ConvertPayout(*coins) : 0;
  }
  // A failed or empty fetch is kept as long as a good one.
  base::MutexLock lock(mu_);
  lastFetchedPayout_ = now();
  lastPayout_ = payout;
  return payout;
}

double P2Pool::GetFee() {
  {
    base::MutexLock lock(mu_);
    if (lastFetchedFee_ && now() - *lastFetchedFee_ <= kFeeInterval) return lastFee_;
  }
  auto reply = util::GetJson(url_ + "local_stats");
  if (!reply) {
    logging::Warnf("Unable to fetch p2pool fee: %s", reply.error().text);
    return kFallbackFee;
  }
  auto fee = detail::numberAt(*reply, {"fee"});
  auto donation = detail::numberAt(*reply, {"donation_proportion"});
  if (!fee || !donation) return kFallbackFee;
  double percent = *fee + *donation * 100.0;
  base::MutexLock lock(mu_);
  lastFetchedFee_ = now();
  lastFee_ = percent;
  return percent;
}

// The node's own page lists every miner; it needs no address.
std::string P2Pool::PayoutPage(const std::string&) const { return url_; }

std::unique_ptr<P2Pool> NewP2Pool(const std::string& address, P2Pool::Clock clock) {
  return std::make_unique<P2Pool>(address, std::move(clock));
}

}  // namespace pools
