#include "pools/payout_impl.h"
#include "pools/pool.h"
#include "util/endpoints.h"
#include "util/http.h"

namespace pools {
namespace {

class Zergpool : public Pool {
 public:
  explicit Zergpool(std::string address) : Address(std::move(address)) {}

  double GetFee() override { return 0.5; }
  int GetID() const override { return 5; }
  std::string GetName() const override { return "zergpool.com"; }
  // Zergpool pays in the coin named here instead of converting to BTC.
  std::string GetPassword() const override { return "c=TSL,mc=TSL"; }
  std::string GetStratumUrl() const override { return util::Endpoint(util::endpoint::kZergpoolStratum); }
  std::string GetUsername() const override { return Address; }

  std::optional<std::uint64_t> GetPendingPayout() override {
    auto reply = util::GetJson(util::Endpoint(util::endpoint::kZergpoolApi) + Address);
    if (!reply) return std::nullopt;
    auto coins = detail::numberAt(*reply, {"unpaid"});
    return coins ? ConvertPayout(*coins) : 0;
  }

  std::string PayoutPage(const std::string& address) const override {
    return util::Endpoint(util::endpoint::kZergpoolWeb) + address;
  }

  const std::string Address;
};

}  // namespace

std::unique_ptr<Pool> NewZergpool(const std::string& address) { return std::make_unique<Zergpool>(address); }

}  // namespace pools
