#include "util/difficulty.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "util/http.h"

namespace util {
namespace {

// The reply's value is named by its kind (and a number by its digits), never
// written out: it may be huge, or nested too deeply to write without running
// out of stack.
std::string describe(const nlohmann::json& value) {
  if (value.is_number()) return "number " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return value.type_name();
}

Error typeError(const char* name, const nlohmann::json& value, const char* expected) {
  return Error{std::string("json: cannot decode ") + describe(value) + " into member \"" + name + "\" of type " +
               expected};
}

Result<std::int64_t> integerMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  return std::unexpected(typeError(name, *it, "int64"));
}

}  // namespace

Result<getInfoResponse> DecodeInfo(const nlohmann::json& reply) {
  if (!reply.is_object()) return Fail("json: cannot decode " + describe(reply) + " into the backend information");
  getInfoResponse info;
  if (auto it = reply.find("difficulty"); it != reply.end() && !it->is_null()) {
    if (!it->is_number()) return std::unexpected(typeError("difficulty", *it, "float64"));
    info.Difficulty = it->get<double>();
  }
  auto tip = integerMember(reply, "tipHeight");
  if (!tip) return std::unexpected(tip.error());
  auto backendTip = integerMember(reply, "backendTipHeight");
  if (!backendTip) return std::unexpected(backendTip.error());
  info.TipHeight = *tip;
  info.BackendTipHeight = *backendTip;
  return info;
}

double DifficultyOfInfo(const nlohmann::json& reply) {
  // The heights do not matter here: a reply with the difficulty but without
  // heights, or with heights of another form, still says the difficulty.
  if (!reply.is_object()) return 0;
  auto it = reply.find("difficulty");
  if (it == reply.end() || !it->is_number()) return 0;
  return it->get<double>();
}

double GetDifficulty(const std::string& backendUrl) {
  // Without a base "info" would be taken for a host name and looked up.
  if (backendUrl.empty()) return 0;
  auto reply = GetJson(backendUrl + "info");
  if (!reply) return 0;
  return DifficultyOfInfo(*reply);
}

}  // namespace util
