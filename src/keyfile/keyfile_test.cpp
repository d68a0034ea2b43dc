/*
 * Runs key file creation, loading, damage handling, backups and logging against real files in a
 * temporary data folder. The fixture gives each test an empty folder, and the tests then write or
 * alter the key file directly to bring about the state they need. OpenSSL provides a second
 * opinion on the key derivation and the curve check, so these are not tested only against
 * themselves. Network choice, log settings and the flag for a missing file belong to the whole
 * process and can carry over from one test to the next.
 */
#include "keyfile/keyfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "bitcoin/base58.h"
#include "bitcoin/test_vectors.h"
#include "logging/log.h"
#include "networks/networks.h"
#include "platform/platform.h"
#include "platform/test_support.h"

namespace keyfile {
namespace {

namespace fs = std::filesystem;
using bitcoin::Bytes;

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    // Anything left there under the same id is removed first.
    root_ = fs::temp_directory_path() / ("keyfile_test_" + std::to_string(platform::testing::ProcessId()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "tessle-hrm");
    platform::testing::SetEnv("APPDATA", platform::PathToUtf8(root_));
    // The network setting outlives a test, and one test switches it, so each starts again from the
    // main network.
    networks::SetNetwork(false);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Binary mode keeps the bytes unchanged on every platform. A file that cannot be opened reads as
  // an empty string.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
  }
  // Directory order is unspecified, so callers with several backups look for contents and do not
  // rely on positions.
  std::vector<fs::path> backups() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(root_ / "tessle-hrm"))
      if (e.path().filename().string().starts_with("keyfile.hex.bak-")) found.push_back(e.path());
    return found;
  }

  fs::path root_;
};

// Scrypt as an independent implementation (OpenSSL) computes it.
Bytes opensslScrypt(const std::string& password, const std::uint8_t* salt) {
  Bytes key(32);
  // These cost settings need about 128 * 16384 * 8 bytes, which is 16 MiB, well within the 64 MiB
  // limit passed here. Salt length and costs must equal those in keyfile.cpp, or no file made
  // there opens.
  EXPECT_EQ(EVP_PBE_scrypt(password.data(), password.size(), salt, 24, 16384, 8, 1, 64 << 20, key.data(), key.size()),
            1);
  return key;
}

TEST_F(KeyFileTest, CreatedFileHasTheLayoutAndOpensWithItsPassword) {
  ASSERT_TRUE(CreateKeyFile("correct horse"));
  std::string data = read(keyFile());
  ASSERT_EQ(data.size(), 105u);
  // A compressed key starts with 02 or 03, depending on whether Y is even or odd.
  EXPECT_TRUE(data[0] == 0x02 || data[0] == 0x03);
  EXPECT_TRUE(platform::testing::OnlyOwnerMayAccess(keyFile()));
  EXPECT_TRUE(KeyFileValid());

  // Unseal by hand: bytes 33..56 are salt and nonce, 57..104 tag and ciphertext.
  const auto* b = reinterpret_cast<const std::uint8_t*>(data.data());
  Bytes sealingKey = opensslScrypt("correct horse", b + 33);
  Bytes plain(32);
  // The 48 bytes are a 16-byte tag and the 32-byte key. Opening them with OpenSSL's derived key
  // confirms the offsets and the scrypt settings independently of LoadPrivateKey.
  ASSERT_EQ(crypto_secretbox_open_easy(plain.data(), b + 57, 48, b + 33, sealingKey.data()), 0);

  auto key = LoadPrivateKey("correct horse");
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ(Bytes(key->Secret().begin(), key->Secret().end()), plain);
  EXPECT_EQ(key->GetPublicKey().Serialized(), Bytes(data.begin(), data.begin() + 33));
  EXPECT_EQ(loadPublicKey(), Bytes(data.begin(), data.begin() + 33));
}

TEST_F(KeyFileTest, KnownKeyGivesKnownAddressScriptOnBothNetworks) {
  // A file sealed by hand around the private key 1.
  auto one = bitcoin::testing::LoadVectors("base58check.json")["private_key_one"];
  Bytes secret = *bitcoin::HexDecode(one["private_key"].get<std::string>());
  Bytes pub = *bitcoin::HexDecode(one["compressed_public_key"].get<std::string>());
  std::string file(pub.begin(), pub.end());
  // The same 24 bytes act as scrypt salt and as secretbox nonce, just as CreateKeyFile uses them.
  // A fixed value makes the file the same on each run.
  Bytes nonce(24, 0x07);
  file.append(nonce.begin(), nonce.end());
  Bytes sealed(48);
  Bytes sealingKey = opensslScrypt("pw", nonce.data());
  ASSERT_EQ(crypto_secretbox_easy(sealed.data(), secret.data(), 32, nonce.data(), sealingKey.data()), 0);
  file.append(sealed.begin(), sealed.end());
  write(keyFile(), file);

  EXPECT_EQ(GetAddress(), one["mainnet_address"]);
  EXPECT_EQ(bitcoin::HexEncode(*GetScript()), one["p2pkh_script"]);
  auto key = LoadPrivateKey("pw");
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ(Bytes(key->Secret().begin(), key->Secret().end()), secret);

  // Only the address carries a network version. The script holds just the key's hash and stays the
  // same.
  networks::SetNetwork(true);
  EXPECT_EQ(GetAddress(), one["testnet_address"]);
  EXPECT_EQ(bitcoin::Base58CheckDecode(GetAddress())->version, 74);
  EXPECT_EQ(bitcoin::HexEncode(*GetScript()), one["p2pkh_script"]);
}

TEST_F(KeyFileTest, WrongPasswordAndDamageFailDecryption) {
  ASSERT_TRUE(CreateKeyFile("secret"));
  const std::string expected = "Decryption failed for " + keyFile() + " ";
  // The password counts byte for byte: an empty one, another case and a trailing space must all
  // fail.
  for (const char* wrong : {"", "Secret", "secret "}) {
    auto key = LoadPrivateKey(wrong);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text, expected);
  }
  const std::string good = read(keyFile());
  const std::string address = GetAddress();
  // Nonce, tag and ciphertext: first and last byte of each, various bits.
  for (auto [offset, bit] : {std::pair{33, 0}, {56, 7}, {57, 3}, {72, 6}, {73, 1}, {104, 7}}) {
    // One bit is flipped in a fresh copy each time, so damage does not add up. For offset 56 and
    // bit 7 the byte is XORed with 0x80.
    std::string damaged = good;
    damaged[offset] = static_cast<char>(damaged[offset] ^ (1 << bit));
    write(keyFile(), damaged);
    auto key = LoadPrivateKey("secret");
    ASSERT_FALSE(key) << offset;
    EXPECT_EQ(key.error().text, expected);
    // The address comes from the first 33 bytes alone, which none of these offsets touch.
    EXPECT_EQ(GetAddress(), address);
  }
}

TEST_F(KeyFileTest, WrongLengthOrMissingFile) {
  // HASH160 of no bytes at all. loadPublicKey returns an empty list on failure, and GetAddress
  // hashes that as it would a key.
  const Bytes emptyKeyHash = *bitcoin::HexDecode("b472a266d0bd89c13706a4132ccfb16f7c3b9fcb");
  EXPECT_FALSE(KeyFileValid());
  EXPECT_FALSE(KeyFileDamaged()) << "no file is no damage";
  EXPECT_EQ(GetAddress(), bitcoin::Base58CheckEncode(71, emptyKeyHash));
  auto missing = LoadPrivateKey("x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("keyfile.hex"), std::string::npos);

  ASSERT_TRUE(CreateKeyFile("x"));
  const std::string good = read(keyFile());
  // One byte short, one byte over and empty. LoadPrivateKey reads up to 106 bytes, one more than a
  // proper file has, which is how it notices the extra byte.
  for (std::size_t length : {104u, 106u, 0u}) {
    std::string wrong = good;
    wrong.resize(length, '\0');
    write(keyFile(), wrong);
    EXPECT_FALSE(KeyFileValid());
    EXPECT_TRUE(KeyFileDamaged());
    EXPECT_TRUE(loadPublicKey().empty());
    EXPECT_EQ(GetAddress(), bitcoin::Base58CheckEncode(71, emptyKeyHash));
    auto key = LoadPrivateKey("x");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text, "Key length error for " + keyFile() + " ");
  }
}

// Whether the 33 bytes are a compressed point of secp256k1: X below the
// field prime with X^3 + 7 a square, worked out with OpenSSL's big numbers.
bool onCurve(const Bytes& pub) {
  // Other prefixes are refused before any arithmetic.
  if (pub.size() != 33 || (pub[0] != 0x02 && pub[0] != 0x03)) return false;
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* p = nullptr;
  BN_hex2bn(&p, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F");
  BIGNUM* x = BN_bin2bn(pub.data() + 1, 32, nullptr);
  BIGNUM* rhs = BN_new();
  BIGNUM* seven = BN_new();
  BN_set_word(seven, 7);
  bool ok = BN_cmp(x, p) < 0;
  if (ok) {
    // Builds X squared, then X cubed, then adds 7, all modulo p.
    BN_mod_sqr(rhs, x, p, ctx);
    BN_mod_mul(rhs, rhs, x, p, ctx);
    BN_mod_add(rhs, rhs, seven, p, ctx);
    // The result is null when the value has no square root, which means that no point has this X.
    // BN_free accepts null.
    BIGNUM* root = BN_mod_sqrt(nullptr, rhs, p, ctx);
    ok = root != nullptr;
    BN_free(root);
  }
  BN_free(seven);
  BN_free(rhs);
  BN_free(x);
  BN_free(p);
  BN_CTX_free(ctx);
  return ok;
}

// One flipped bit in the public key gives an address that no key owns. Bytes
// that are no point of the curve make the file invalid; a flip that happens
// to land on another point (the parity byte, say) is left to the check at
// signing time, which needs the password.
TEST_F(KeyFileTest, DamagedPublicKeyIsNoValidKey) {
  const Bytes emptyKeyHash = *bitcoin::HexDecode("b472a266d0bd89c13706a4132ccfb16f7c3b9fcb");
  ASSERT_TRUE(CreateKeyFile("x"));
  const std::string good = read(keyFile());
  std::size_t invalid = 0;
  std::string offCurve;
  // Covers all 264 bits. Bit 0 turns 02 into 03 or back and still names a point; the other seven
  // bits of the first byte give an invalid prefix. The remaining 256 alter X.
  for (std::size_t bit = 0; bit < 33 * 8; ++bit) {
    std::string damaged = good;
    damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
    write(keyFile(), damaged);
    const Bytes pub(damaged.begin(), damaged.begin() + 33);
    const bool point = onCurve(pub);
    // The expected answer is worked out anew for each flip, since which ones hit another point
    // depends on the random key.
    EXPECT_EQ(KeyFileValid(), point) << "bit " << bit;
    if (point) {
      EXPECT_EQ(loadPublicKey(), pub);
    } else {
      ++invalid;
      offCurve = damaged;
      EXPECT_TRUE(loadPublicKey().empty());
      EXPECT_EQ(GetAddress(), bitcoin::Base58CheckEncode(71, emptyKeyHash));
    }
  }
  // About half of all X values lie on the curve, so some 128 of the 256 flips in X should miss it,
  // plus the seven bad prefixes. The bound of 100 leaves room for chance and still shows that the
  // invalid branch was exercised.
  EXPECT_GT(invalid, 100u);

  // The old file is kept aside when a new wallet is made over it.
  write(keyFile(), offCurve);
  // Damage must be reported before the new wallet is made and be gone afterwards, while the backup
  // keeps the damaged bytes exactly.
  EXPECT_TRUE(KeyFileDamaged());
  ASSERT_TRUE(CreateKeyFile("y"));
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(read(backups()[0]), offCurve);
  EXPECT_TRUE(KeyFileValid());
  EXPECT_FALSE(KeyFileDamaged());
}

// Wallet creations at once come one after the other: every key made, and
// the one that was there before, is kept somewhere.
TEST_F(KeyFileTest, CreationsAtOnceKeepEveryKey) {
  ASSERT_TRUE(CreateKeyFile("old"));
  const std::string old = read(keyFile());
  std::vector<std::thread> creators;
  // Whichever thread gets the lock next sets aside the file left by the one before: four creations
  // over one old file make four backups, and the fifth key is the current file.
  for (int i = 0; i < 4; ++i) creators.emplace_back([] { EXPECT_TRUE(CreateKeyFile("new")); });
  for (auto& t : creators) t.join();
  std::set<std::string> keys = {read(keyFile())};
  for (const auto& p : backups()) keys.insert(read(p));
  // Creations within the same second share a time stamp, so this count also shows that the
  // numbered suffixes keep backup names apart.
  EXPECT_EQ(backups().size(), 4u);
  // The set drops equal contents, so five entries mean that no key was saved twice in place of
  // another.
  EXPECT_EQ(keys.size(), 5u) << "the old key and four new ones";
  EXPECT_TRUE(keys.contains(old));
}

TEST_F(KeyFileTest, CreatingAgainKeepsTheExistingKey) {
  ASSERT_TRUE(CreateKeyFile(""));  // an empty password is allowed
  const std::string first = read(keyFile());
  ASSERT_TRUE(LoadPrivateKey(""));
  ASSERT_TRUE(CreateKeyFile("second"));
  ASSERT_TRUE(CreateKeyFile("third"));
  const std::string third = read(keyFile());
  EXPECT_NE(third, first);
  ASSERT_TRUE(LoadPrivateKey("third"));

  auto kept = backups();
  ASSERT_EQ(kept.size(), 2u);
  std::vector<std::string> contents;
  for (const auto& p : kept) {
    contents.push_back(read(p));
    EXPECT_TRUE(platform::testing::OnlyOwnerMayAccess(p));
  }
  // The very first key must survive two replacements, not just the latest one.
  EXPECT_NE(std::find(contents.begin(), contents.end(), first), contents.end());
  // No temporary file is left behind.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(root_ / "tessle-hrm")) {
    (void)e;
    ++files;
  }
  // Two backups and the current key file.
  EXPECT_EQ(files, 3u);
}

// A missing key file is the first start's normal state, not an error: it is
// noted once until it appears. A file that is there and cannot be read is.
TEST_F(KeyFileTest, AMissingFileIsNoErrorAndIsNotedOnceUntilItAppears) {
  fs::path logPath = root_ / "debug.log";
  int fd = platform::OpenFile(platform::PathToUtf8(logPath), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The level has to let debug lines through, because the note about a missing file is one.
  logging::SetLogLevel(3);
  logging::SetLogFile(fd);
  auto count = [&](const std::string& text) {
    std::string log = read(logPath);
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  // Each call finds no file, but only the first may write the note.
  for (int i = 0; i < 3; ++i) (void)GetAddress();
  EXPECT_EQ(count("[DEBUG] No keyfile at " + keyFile() + " yet"), 1);
  ASSERT_TRUE(CreateKeyFile("x"));
  // This check is also a needed step: loading a file that is present clears the noted-once flag,
  // which CreateKeyFile does not do. Without it the removal below would go unlogged and the count
  // would stay at 1.
  EXPECT_TRUE(KeyFileValid());
  fs::remove(keyFile());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(KeyFileValid());
  EXPECT_EQ(count("[DEBUG] No keyfile at"), 2);
  EXPECT_EQ(count("Error reading keyfile"), 0);
  // Something in the way of the file is worth the user's notice.
  fs::create_directories(keyFile());
  // A directory now has the key file's name. The path exists but cannot be read as a file, so
  // loadPublicKey logs an error and not the note about a missing file.
  EXPECT_FALSE(KeyFileValid());
  fs::remove(keyFile());
  logging::CloseLogFile();
  EXPECT_EQ(count("[INFO] Error reading keyfile: "), 1);
  EXPECT_EQ(count("[DEBUG] No keyfile at"), 2);
}

TEST_F(KeyFileTest, PasswordAndPrivateKeyNeverReachTheLog) {
  fs::path logPath = root_ / "debug.log";
  int fd = platform::OpenFile(platform::PathToUtf8(logPath), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  logging::SetLogLevel(3);
  logging::SetLogFile(fd);
  // The steps from here pass through creation, replacement with a backup, a successful unlock, a
  // failed one and a file of wrong length, so that each has its chance to log.
  ASSERT_TRUE(CreateKeyFile("first-password"));
  ASSERT_TRUE(CreateKeyFile("hunter2-password"));
  auto key = LoadPrivateKey("hunter2-password");
  ASSERT_TRUE(key);
  EXPECT_FALSE(LoadPrivateKey("wrong-password"));
  // Five bytes, which gives the "has 5 bytes" line looked for below.
  write(keyFile(), "short");
  EXPECT_FALSE(KeyFileValid());
  logging::CloseLogFile();

  std::string log = read(logPath);
  // These two lines must be present: they prove that the log was really being written, since an
  // empty one would pass the search for secrets too.
  EXPECT_NE(log.find("Kept the previous key file"), std::string::npos);
  EXPECT_NE(log.find("has 5 bytes"), std::string::npos);
  // The private key is searched for in hex, the passwords as typed.
  for (const std::string& secret : {std::string("first-password"), std::string("hunter2-password"),
                                    std::string("wrong-password"), bitcoin::HexEncode(key->Secret())})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace keyfile
