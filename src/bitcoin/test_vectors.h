#pragma once

// Reads the public test vectors kept in src/bitcoin/testdata.

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace bitcoin::testing {

inline nlohmann::json LoadVectors(const std::string& name) {
  const char* root = std::getenv("HRM_SOURCE_DIR");
  std::string path = std::string(root ? root : HRM_SOURCE_DIR) + "/src/bitcoin/testdata/" + name;
  std::ifstream in(path);
  if (!in) return nullptr;
  return nlohmann::json::parse(in, nullptr, false);
}

}  // namespace bitcoin::testing
