#pragma once

// The input read as the HTTP client reads a reply: its first JSON value.

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace fuzz {

inline std::optional<nlohmann::json> FirstJsonValue(std::string_view text) {
  std::istringstream in{std::string(text)};
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return value;
}

}  // namespace fuzz
