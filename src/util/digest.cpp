/*
 * Turns a file into a SHA-256 digest, and a digest into hexadecimal text and back. Text from
 * HexDigest goes through ParseHexDigest to the same array, so comparing arrays ignores the letter
 * case of a written digest.
 */
#include "util/digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/platform.h"

namespace util {

Result<Sha256Digest> ShaSum(const std::string& path) {
  std::FILE* file = platform::OpenStdioFile(path, "rb");
  if (file == nullptr) return Fail("open " + path + ": " + std::strerror(errno));
  // Closes the file on every return below; it is made after the null check because fclose must not
  // get a null pointer.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> closer(file, &std::fclose);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Fail("sha256: cannot initialise digest");
  char buffer[4096];
  for (;;) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    if (n > 0) EVP_DigestUpdate(ctx.get(), buffer, n);
    // A short count means end of file or a read error, and ferror tells them apart. A file of
    // exactly 4096 bytes needs a second read, which yields 0 and ends the loop.
    if (n < sizeof buffer) {
      if (std::ferror(file)) return Fail("read " + path + ": " + std::strerror(errno));
      break;
    }
  }
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  return digest;
}

std::string HexDigest(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (auto b : digest) {
    // The high half goes first: 0xba becomes "ba".
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xf]);
  }
  return text;
}

std::optional<Sha256Digest> ParseHexDigest(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Sha256Digest digest{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    digest[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return digest;
}

}  // namespace util
