#include "pools/payout_impl.h"
#include "pools/pool.h"
#include "util/endpoints.h"
#include "util/http.h"

namespace pools {
namespace {

class Suprnova : public Pool {
 public:
  explicit Suprnova(std::string address) : Address(std::move(address)) {}

  double GetFee() override { return 1.0; }
  int GetID() const override { return 4; }
  std::string GetName() const override { return "tsl.suprnova.cc"; }
  std::string GetPassword() const override { return "x"; }
  std::string GetStratumUrl() const override { return util::Endpoint(util::endpoint::kSuprnovaStratum); }
  std::string GetUsername() const override { return Address; }

  // Confirmed and unconfirmed are both still to be paid out.
  std::optional<std::uint64_t> GetPendingPayout() override {
    auto reply = util::GetJson(util::Endpoint(util::endpoint::kSuprnovaApi) + Address);
    if (!reply) return std::nullopt;
    auto confirmed = detail::numberAt(*reply, {"getuserbalance", "data", "confirmed"});
    auto unconfirmed = detail::numberAt(*reply, {"getuserbalance", "data", "unconfirmed"});
    if (!confirmed || !unconfirmed) return 0;
    return ConvertPayout(*confirmed + *unconfirmed);
  }

  std::string PayoutPage(const std::string& address) const override {
    return util::Endpoint(util::endpoint::kSuprnovaWeb) + address;
  }

  const std::string Address;
};

}  // namespace

std::unique_ptr<Pool> NewSuprnova(const std::string& address) { return std::make_unique<Suprnova>(address); }

}  // namespace pools
