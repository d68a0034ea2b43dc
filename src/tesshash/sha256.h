#pragma once

// Streaming SHA-256 (OpenSSL) for the data file's digest. Private to tesshash.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tesshash::detail {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(const std::uint8_t* data, std::size_t size);
  Sha256Digest Final();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace tesshash::detail
