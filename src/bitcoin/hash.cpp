/*
 * Wraps OpenSSL digests and converts bytes to and from hexadecimal. One-shot hashes go through a
 * single helper that is given a cached algorithm, and the double and combined hashes chain those.
 * The incremental writer feeds one context piece by piece and applies the second SHA-256 when
 * finished. A failing OpenSSL call aborts the process, so no caller can receive a wrong hash,
 * while malformed hex is reported as an empty optional.
 */
#include "bitcoin/hash.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstdlib>

namespace bitcoin {
namespace {

// Digest implementations are fetched once; OpenSSL keeps them alive for the
// process. RIPEMD-160 sits in the legacy provider on some OpenSSL 3 builds.
const EVP_MD* sha256Md() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) std::abort();
  return md;
}

const EVP_MD* ripemd160Md() {
  // A static initialiser runs once even when several threads arrive together, so the providers are
  // loaded at most once.
  static const EVP_MD* md = [] {
    EVP_MD* found = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
    if (found == nullptr) {
      OSSL_PROVIDER_load(nullptr, "legacy");
      // Loading a provider explicitly turns off OpenSSL's automatic fallback to the default one,
      // so it is loaded by name too; otherwise later SHA-256 fetches could fail.
      OSSL_PROVIDER_load(nullptr, "default");
      found = EVP_MD_fetch(nullptr, "RIPEMD160", "provider=legacy");
    }
    return found;
  }();
  if (md == nullptr) std::abort();
  return md;
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // The length check catches an N that does not match the algorithm.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) std::abort();
  return out;
}

}  // namespace

Uint256 Sha256(ByteView data) { return digest<32>(sha256Md(), data); }

Uint256 DoubleSha256(ByteView data) {
  Uint256 once = Sha256(data);
  return Sha256(once);
}

Uint160 Ripemd160(ByteView data) { return digest<20>(ripemd160Md(), data); }

Uint160 Hash160(ByteView data) {
  Uint256 once = Sha256(data);
  return Ripemd160(once);
}

struct DoubleSha256Writer::State {
  EVP_MD_CTX* ctx = nullptr;
};

DoubleSha256Writer::DoubleSha256Writer() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, sha256Md(), nullptr) != 1) std::abort();
}

DoubleSha256Writer::~DoubleSha256Writer() {
  EVP_MD_CTX_free(state_->ctx);
}

void DoubleSha256Writer::Write(ByteView data) {
  // An empty view may have a null data pointer and adds nothing to the hash, so it is skipped.
  if (!data.empty() && EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) std::abort();
}

Uint256 DoubleSha256Writer::Finish() {
  Uint256 once{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, once.data(), &len) != 1) std::abort();
  // Finalising ends the context's use, so it is started again here and the writer can hash a new
  // message after Finish.
  if (EVP_DigestInit_ex(state_->ctx, sha256Md(), nullptr) != 1) std::abort();
  return Sha256(once);
}

std::string HexEncode(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Bytes> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]);
    int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "ab", hi is 10 and lo is 11, giving 10 * 16 + 11 = 171.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string ToDisplayHex(const Uint256& hash) {
  Uint256 reversed{};
  std::copy(hash.rbegin(), hash.rend(), reversed.begin());
  return HexEncode(reversed);
}

std::optional<Uint256> FromDisplayHex(std::string_view hex) {
  // Checked before decoding because the copy below writes every decoded byte into a 32-byte array;
  // a longer input would overrun it.
  if (hex.size() != 64) return std::nullopt;
  auto bytes = HexDecode(hex);
  if (!bytes) return std::nullopt;
  Uint256 out{};
  std::copy(bytes->rbegin(), bytes->rend(), out.begin());
  return out;
}

}  // namespace bitcoin
