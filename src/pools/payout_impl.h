#pragma once

// Reading the pools' payout replies: every member on the path must be there
// with the expected type, or the payout is 0.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace pools::detail {

// The number at `path` inside `doc` (objects all the way down).
inline std::optional<double> numberAt(const nlohmann::json& doc, std::initializer_list<std::string> path) {
  const nlohmann::json* at = &doc;
  for (const auto& name : path) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(name);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (!at->is_number()) return std::nullopt;
  return at->get<double>();
}

}  // namespace pools::detail
