#include "networks/networks.h"
#include "pools/payout_impl.h"
#include "pools/pool.h"
#include "util/http.h"

namespace pools {
namespace {

class Relaypool : public Pool {
 public:
  explicit Relaypool(std::string address)
      : Address(std::move(address)),
        url_(networks::Active()->RelaypoolURL),
        stratum_(networks::Active()->RelaypoolStratum) {}

  double GetFee() override { return 1.0; }
  int GetID() const override { return 1; }
  std::string GetName() const override { return "Relaypool"; }
  std::string GetPassword() const override { return "x"; }
  std::string GetStratumUrl() const override { return stratum_; }
  std::string GetUsername() const override { return Address; }

  std::optional<std::uint64_t> GetPendingPayout() override {
    auto reply = util::GetJson(url_ + "api/balance?address=" + Address);
    if (!reply) return std::nullopt;
    auto coins = detail::numberAt(*reply, {Address});
    return coins ? ConvertPayout(*coins) : 0;
  }

  // The maker's pool has no payout page.
  std::string PayoutPage(const std::string&) const override { return ""; }

  const std::string Address;

 private:
  std::string url_;
  std::string stratum_;
};

}  // namespace

std::unique_ptr<Pool> NewRelaypool(const std::string& address) { return std::make_unique<Relaypool>(address); }

}  // namespace pools
