#include "pools/pool.h"

#include <cmath>
#include <limits>

#include "util/util.h"

namespace pools {

void Pool::OpenBrowserPayoutInfo(const std::string& address) const {
  std::string page = PayoutPage(address);
  if (!page.empty()) util::OpenBrowser(page);
}

std::uint64_t ConvertPayout(double coins) {
  double units = coins * 100'000'000.0;
  if (!(units > 0)) return 0;
  // The pools write decimals, and most have no exact binary form: 0.29
  // arrives as 0.28999999999999998, whose product falls a hair short of
  // 29,000,000. A product within the rounding error of a whole number is that
  // number; only a true fraction of a unit is cut off.
  double whole = std::round(units);
  if (std::fabs(units - whole) > units * 4 * std::numeric_limits<double>::epsilon()) whole = std::trunc(units);
  // Out-of-range float to integer conversions are undefined: clamp first.
  if (whole >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(whole);
}

std::vector<std::unique_ptr<Pool>> GetPools(const std::string& address, bool testnet) {
  std::vector<std::unique_ptr<Pool>> list;
  if (testnet) {
    list.push_back(NewRelaypool(address));
    return list;
  }
  list.push_back(NewHashalot(address));
  list.push_back(NewZergpool(address));
  list.push_back(NewSuprnova(address));
  list.push_back(NewP2Pool(address));
  return list;
}

std::unique_ptr<Pool> GetPool(int id, const std::string& address, bool testnet) {
  auto list = GetPools(address, testnet);
  for (auto& pool : list) {
    if (pool->GetID() == id) return std::move(pool);
  }
  return std::move(list.front());
}

}  // namespace pools
