#include "pools/payout_impl.h"
#include "pools/pool.h"
#include "util/endpoints.h"
#include "util/http.h"

namespace pools {
namespace {

class Hashalot : public Pool {
 public:
  explicit Hashalot(std::string address) : Address(std::move(address)) {}

  double GetFee() override { return 2.0; }
  int GetID() const override { return 3; }
  std::string GetName() const override { return "hashalot.net"; }
  std::string GetPassword() const override { return "x"; }
  std::string GetStratumUrl() const override { return util::Endpoint(util::endpoint::kHashalotStratum); }
  std::string GetUsername() const override { return Address; }

  std::optional<std::uint64_t> GetPendingPayout() override {
    auto reply = util::GetJson(util::Endpoint(util::endpoint::kHashalotApi) + Address);
    if (!reply) return std::nullopt;
    auto coins = detail::numberAt(*reply, {"pendingBalance"});
    return coins ? ConvertPayout(*coins) : 0;
  }

  std::string PayoutPage(const std::string& address) const override {
    return util::Endpoint(util::endpoint::kHashalotWeb) + address;
  }

  const std::string Address;
};

}  // namespace

std::unique_ptr<Pool> NewHashalot(const std::string& address) { return std::make_unique<Hashalot>(address); }

}  // namespace pools
