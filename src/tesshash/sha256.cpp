/*
 * Wraps an OpenSSL digest context so that SHA-256 can be fed in pieces: construction starts the
 * hash, Update adds bytes in call order and Final ends it.
 */
#include "tesshash/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace tesshash::detail {

struct Sha256Stream::Context {
  EVP_MD_CTX* md = nullptr;
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
  context_->md = EVP_MD_CTX_new();
  // Only an exhausted heap fails here; nothing sensible can go on.
  if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(context_->md); }

void Sha256Stream::Update(const std::uint8_t* data, std::size_t size) {
  EVP_DigestUpdate(context_->md, data, size);
}

Sha256Digest Sha256Stream::Final() {
  Sha256Digest digest{};
  unsigned int size = 0;
  // This finishes the context, which OpenSSL does not allow to be updated afterwards.
  EVP_DigestFinal_ex(context_->md, digest.data(), &size);
  return digest;
}

}  // namespace tesshash::detail
