#include "keyfile/keyfile.h"

#include <sodium.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "bitcoin/base58.h"
#include "bitcoin/script.h"
#include "logging/log.h"
#include "networks/networks.h"
#include "platform/platform.h"
#include "util/util.h"

namespace keyfile {
namespace {

constexpr std::size_t kNonceOffset = bitcoin::kCompressedPublicKeySize;  // 33
constexpr std::size_t kNonceSize = crypto_secretbox_NONCEBYTES;           // 24
constexpr std::size_t kSealedOffset = kNonceOffset + kNonceSize;          // 57
constexpr std::size_t kSealedSize = crypto_secretbox_MACBYTES + bitcoin::kPrivateKeySize;  // 48
// 57 + 48 = 105 bytes. The offsets are the file format, so moving a field makes existing files
// unreadable.
static_assert(kSealedOffset + kSealedSize == kKeyFileSize);

// These costs are not stored in the file: changing one derives another key from the same password,
// and existing files no longer open. scrypt needs about 128 * N * r bytes, here 16 MiB per
// derivation.
constexpr std::uint64_t kScryptN = 16384;
constexpr std::uint32_t kScryptR = 8;
constexpr std::uint32_t kScryptP = 1;

// A key or plaintext that must not outlive its use.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};
  // sodium_memzero is not optimised away as a plain memset on a dying object may be. Being in the
  // destructor, it also covers the early error returns.
  ~Secret() { sodium_memzero(bytes.data(), bytes.size()); }
};

util::Status initSodium() {
  // sodium_init returns 1 when the library is already initialised, so only negative values are
  // failures and repeated calls are fine.
  if (sodium_init() < 0) return util::Fail("libsodium could not be initialised");
  return util::Ok();
}

util::Status deriveSealingKey(const std::string& password, const std::uint8_t* salt,
                              Secret<crypto_secretbox_KEYBYTES>& key) {
  // The salt is the file's nonce, hence kNonceSize as its length. A new nonce therefore gives a
  // new sealing key even for the same password.
  if (crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const std::uint8_t*>(password.data()),
                                            password.size(), salt, kNonceSize, kScryptN, kScryptR, kScryptP,
                                            key.bytes.data(), key.bytes.size()) != 0)
    return util::Fail("scrypt key derivation failed");
  return util::Ok();
}

// Reads up to `limit` bytes of the file straight into the result: the stream
// keeps no buffer of its own, so the only copy of the sealed key is the one
// returned, which its owner wipes.
util::Result<std::string> readKeyFile(const std::string& path, std::size_t limit = kKeyFileSize + 1) {
  std::FILE* f = platform::OpenStdioFile(path, "rb");
  if (f == nullptr) return util::Fail("open " + path + ": " + std::strerror(errno));
  std::setvbuf(f, nullptr, _IONBF, 0);
  std::string data(limit, '\0');
  const std::size_t n = std::fread(data.data(), 1, limit, f);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  data.resize(n);
  if (failed) return util::Fail("read " + path + ": " + std::strerror(errno));
  return data;
}

// Bytes of the key file, wiped when they go.
struct KeyFileBytes {
  std::string bytes;
  ~KeyFileBytes() { sodium_memzero(bytes.data(), bytes.size()); }
};

// The file's length, or the error text.
util::Result<std::uintmax_t> keyFileSize(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(platform::PathFromUtf8(path), ec);
  if (ec) return util::Fail("stat " + path + ": " + ec.message());
  return size;
}

std::string backupName(const std::string& path) {
  using namespace std::chrono;
  auto now = floor<seconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day ymd(day);
  hh_mm_ss time(now - day);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string base = path + ".bak-" + stamp;
  std::string name = base;
  std::error_code ec;
  // A name already taken within the same second gets -2, then -3 and so on, so an earlier backup
  // is not overwritten.
  for (int i = 2; std::filesystem::exists(platform::PathFromUtf8(name), ec); ++i) name = base + "-" + std::to_string(i);
  return name;
}

// Keeps whatever key file is there under a name of its own before it is
// replaced: it may be the only copy of a key that holds coins.
util::Status keepExisting(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(platform::PathFromUtf8(path), ec)) return util::Ok();
  // A damaged file may be of any length; all of it is kept.
  auto size = keyFileSize(path);
  if (!size) return std::unexpected(size.error());
  auto read = readKeyFile(path, static_cast<std::size_t>(*size) + 1);
  if (!read) return std::unexpected(read.error());
  KeyFileBytes old{std::move(*read)};
  std::string backup = backupName(path);
  if (auto status = platform::WriteFileAtomically(backup, old.bytes, true); !status) return status;
  logging::Infof("Kept the previous key file as %s", backup);
  return util::Ok();
}

bitcoin::Uint160 publicKeyHash() {
  auto pub = loadPublicKey();
  return bitcoin::Hash160(pub);
}

}  // namespace

std::string keyFile() { return util::DataPath("keyfile.hex"); }

util::Status CreateKeyFile(const std::string& password) {
  // Creations one after the other: two at once would both keep the same old
  // file aside, and one of the new keys would be replaced without a copy.
  static std::mutex creating;
  std::lock_guard<std::mutex> lock(creating);
  if (auto status = initSodium(); !status) return status;
  auto key = bitcoin::PrivateKey::Generate();
  if (!key) return std::unexpected(key.error());
  bitcoin::Bytes pub = key->GetPublicKey().Serialized();

  KeyFileBytes file{std::string(kKeyFileSize, '\0')};
  std::string& content = file.bytes;
  auto* out = reinterpret_cast<std::uint8_t*>(content.data());
  std::copy(pub.begin(), pub.end(), out);
  std::uint8_t* nonce = out + kNonceOffset;
  randombytes_buf(nonce, kNonceSize);

  Secret<crypto_secretbox_KEYBYTES> sealingKey;
  if (auto status = deriveSealingKey(password, nonce, sealingKey); !status) return status;
  if (crypto_secretbox_easy(out + kSealedOffset, key->Secret().data(), key->Secret().size(), nonce,
                            sealingKey.bytes.data()) != 0)
    return util::Fail("sealing the private key failed");

  std::string path = keyFile();
  if (auto status = keepExisting(path); !status) return status;
  return platform::WriteFileAtomically(path, content, true);
}

// Before the first wallet there is no key file, which is the normal state
// and no error, and the page asks for the address every few seconds: a
// missing file is noted once until it appears.
std::atomic<bool> missingLogged{false};

std::vector<std::uint8_t> loadPublicKey() {
  std::string path = keyFile();
  // The public key only: the sealed private key after it is never read here,
  // however often the address is asked for.
  auto size = keyFileSize(path);
  auto data = size ? readKeyFile(path, bitcoin::kCompressedPublicKeySize) : std::unexpected(size.error());
  if (!data) {
    std::error_code ec;
    bool missing = !std::filesystem::exists(platform::PathFromUtf8(path), ec) && !ec;
    if (!missing) {
      logging::Infof("Error reading keyfile: %s", data.error().text);
    } else if (!missingLogged.exchange(true)) {
      logging::Debugf("No keyfile at %s yet: no wallet has been made", path);
    }
    return {};
  }
  missingLogged.store(false);
  if (*size != kKeyFileSize) {
    logging::Infof("Keyfile %s has %d bytes, expected %d", path, static_cast<std::uint64_t>(*size), kKeyFileSize);
    return {};
  }
  if (data->size() != bitcoin::kCompressedPublicKeySize) {
    logging::Infof("Keyfile %s has %d bytes, expected %d", path, data->size(), kKeyFileSize);
    return {};
  }
  std::vector<std::uint8_t> pub(data->begin(), data->end());
  // A damaged public key still hashes to an address, one that no key owns:
  // whatever is paid to it is lost for good.
  if (!bitcoin::PublicKey::Parse(pub)) {
    logging::Infof("Keyfile %s holds no valid public key", path);
    return {};
  }
  return pub;
}

// An empty result stands for every kind of failure. Only the size and the public key are judged;
// whether the sealed part opens takes the password.
bool KeyFileValid() { return loadPublicKey().size() == bitcoin::kCompressedPublicKeySize; }

bool KeyFileDamaged() {
  std::error_code ec;
  // Existence is asked first, so having no wallet yet does not count as damage.
  return std::filesystem::exists(platform::PathFromUtf8(keyFile()), ec) && !KeyFileValid();
}

std::string GetAddress() {
  return bitcoin::Base58CheckEncode(networks::Active()->Base58P2PKHVersion, publicKeyHash());
}

util::Result<std::vector<std::uint8_t>> GetScript() { return bitcoin::PayToPubKeyHash(publicKeyHash()); }

util::Result<bitcoin::PrivateKey> LoadPrivateKey(const std::string& password) {
  if (auto status = initSodium(); !status) return std::unexpected(status.error());
  std::string path = keyFile();
  auto read = readKeyFile(path);
  if (!read) return std::unexpected(read.error());
  KeyFileBytes data{std::move(*read)};
  if (data.bytes.size() != kKeyFileSize) return util::Fail("Key length error for " + path + " ");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.bytes.data());

  Secret<crypto_secretbox_KEYBYTES> sealingKey;
  if (auto status = deriveSealingKey(password, bytes + kNonceOffset, sealingKey); !status)
    return std::unexpected(status.error());
  Secret<bitcoin::kPrivateKeySize> plain;
  if (crypto_secretbox_open_easy(plain.bytes.data(), bytes + kSealedOffset, kSealedSize, bytes + kNonceOffset,
                                 sealingKey.bytes.data()) != 0)
    return util::Fail("Decryption failed for " + path + " ");
  return bitcoin::PrivateKey::FromBytes(plain.bytes);
}

}  // namespace keyfile
