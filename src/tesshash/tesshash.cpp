/*
 * Creates the data file and checks its SHA-256 against the digest in a DatafileKind. Generation
 * skips a path that already holds something, and verification uses the digest computed during
 * generation when there is one, otherwise it streams the file from disk. EnsureDatafile joins the
 * two and allows one regeneration after a failed check, while the make functions never check
 * contents. ProgressQueue is a separate one-place handoff of progress fractions between threads,
 * guarded by one mutex and one condition variable.
 */
#include "tesshash/tesshash.h"

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "logging/log.h"
#include "tesshash/file_io.h"
#include "tesshash/keccak.h"
#include "tesshash/sha256.h"

namespace tesshash {
namespace {

// SHA-256 of the file that the order-17 graph produces.
constexpr const char* kExpectedDigest =
    "343b1c4f6a69df88cce004e65d7b84d477fc8a360a13528912feaf57c3486bc3";

constexpr char kSeedText[] = "Tesshash Proof-of-Space Datafile";
// The hash takes whole 32-byte parts, so the text without its terminating NUL must fill exactly
// one.
static_assert(sizeof(kSeedText) - 1 == 32);

// Verification reads the file in pieces of this size, so its memory stays small.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

std::string hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 15]);
  }
  return text;
}

// Returns an empty vector for an odd length or a non-hex character. The high digit comes first:
// "3b" gives 3 << 4 | 11 = 59.
std::vector<std::uint8_t> decodeHex(const std::string& text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  if (text.size() % 2 != 0) return bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return bytes;
}

// Only a definite "not found" counts as missing. If the status query fails for another reason, the
// path is treated as present.
bool pathMissing(const std::string& path) {
  std::error_code ec;
  return std::filesystem::status(detail::FilePath(path), ec).type() ==
         std::filesystem::file_type::not_found;
}

// A malformed expected digest decodes to nothing and fails the size test, so it can never match.
base::Status compareDigest(const detail::Sha256Digest& digest, const DatafileKind& kind) {
  const auto expected = decodeHex(kind.expectedDigest);
  if (expected.size() == digest.size() && std::equal(digest.begin(), digest.end(), expected.begin()))
    return base::Ok();
  return base::Fail("Generated file has wrong hash: " + hex(digest.data(), digest.size()) + " vs " +
                    hex(expected.data(), expected.size()));
}

base::Result<Generation> makeDatafile(const std::string& path, const DatafileKind& kind,
                                      ProgressSink* progress, const std::atomic<bool>* cancel,
                                      bool readBack) {
  std::error_code ec;
  // The default Generation carries no digest, which later makes verifyAfter read the existing
  // file.
  if (std::filesystem::exists(std::filesystem::status(detail::FilePath(path), ec))) return Generation{};
  logging::Infof("Generating Tesshash data file %s", path);
  const auto start = std::chrono::steady_clock::now();
  GenerateOptions options = kind.generate;
  // The caller can switch read-back on, but cannot switch off what the kind asks for.
  options.readBack = options.readBack || readBack;
  auto generation = NewGraph(kind.index, path, SeedKey(), progress, cancel, options);
  if (!generation) {
    logging::Errorf("Tesshash data file generation failed: %s", generation.error().text);
    return generation;
  }
  logging::Infof("Generated Tesshash data file in %v", std::chrono::steady_clock::now() - start);
  return generation;
}

// A file just generated was hashed as it was read back; any other is read now.
base::Status verifyAfter(const Generation& generation, const std::string& path,
                         const DatafileKind& kind, ProgressSink* progress) {
  if (generation.readBackDigest) return compareDigest(*generation.readBackDigest, kind);
  return VerifyDatafile(path, kind, progress);
}

}  // namespace

// Blocks while an earlier fraction is still untaken. After Close the value is dropped, so a
// producer cannot stay stuck here once the reader has gone.
void ProgressQueue::Put(double fraction) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !slot_ || closed_; });
  if (closed_) return;
  slot_ = fraction;
  changed_.notify_all();
}

std::optional<double> ProgressQueue::Take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate ignores closed_, so a fraction stored before Close can still be taken.
  if (!changed_.wait_for(lock, timeout, [&] { return slot_.has_value(); })) return std::nullopt;
  const double fraction = *slot_;
  slot_.reset();
  // Wakes a Put that is waiting for the slot to empty.
  changed_.notify_all();
  return fraction;
}

void ProgressQueue::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

DatafileKind ProductionDatafile() { return DatafileKind{.index = 17, .expectedDigest = kExpectedDigest, .generate = {}};
}

Label SeedKey() {
  Label key;
  const std::uint8_t* parts[] = {reinterpret_cast<const std::uint8_t*>(kSeedText)};
  std::uint8_t* out[] = {key.data()};
  // One lane of one part; the portable path needs no processor check.
  Sha3ShortBatch(KeccakPath::kPortable, 1, parts, out, 1);
  return key;
}

base::Status VerifyDatafile(const std::string& path, const DatafileKind& kind, ProgressSink* progress) {
  detail::InputFile in;
  if (auto opened = in.Open(path); !opened) return opened;
  // Measured against the length a correct file has; a longer one shows full early.
  const double fileBytes = static_cast<double>(GraphShape::ForIndex(kind.index).FileBytes());
  if (progress) progress->PutVerifying(0.0);
  detail::Sha256Stream digest;
  std::vector<std::uint8_t> piece(kReadPiece);
  std::int64_t reported = 0;
  for (std::int64_t position = 0;;) {
    auto got = in.ReadSomeAt(position, piece.data(), piece.size());
    if (!got) return std::unexpected(got.error());
    // Zero bytes marks the end of the file. Short reads are fine, since position advances by what
    // actually arrived.
    if (*got == 0) break;
    digest.Update(piece.data(), *got);
    position += static_cast<std::int64_t>(*got);
    if (progress && position - reported >= kVerifyReportBytes) {
      reported = position;
      progress->PutVerifying(std::min(static_cast<double>(position) / fileBytes, 1.0));
    }
  }
  // Sent before the comparison, so 1.0 means the file was read to its end, not that it matched.
  if (progress) progress->PutVerifying(1.0);
  return compareDigest(digest.Final(), kind);
}

base::Status MakeDatafileIfNotExists(const std::string& path, const DatafileKind& kind,
                                     ProgressSink* progress, const std::atomic<bool>* cancel) {
  if (!pathMissing(path)) return base::Ok();
  if (auto made = makeDatafile(path, kind, progress, cancel, false); !made)
    return std::unexpected(made.error());
  return base::Ok();
}

// A cancelled run can leave a partial file; the next call finds it, fails its verification and
// generates it again. Cancel is not consulted while a file is being verified.
base::Status EnsureDatafile(const std::string& path, const DatafileKind& kind,
                            ProgressSink* progress, const std::atomic<bool>* cancel) {
  Generation first;
  if (pathMissing(path)) {
    // A file that cannot be generated is not worth verifying: that error is the answer.
    auto made = makeDatafile(path, kind, progress, cancel, true);
    if (!made) return std::unexpected(made.error());
    first = *made;
  }
  auto verified = verifyAfter(first, path, kind, progress);
  if (verified) return verified;

  logging::Warnf("Tesshash data file failed verification, generating it again: %s",
                 verified.error().text);
  std::error_code ec;
  // Generation leaves an existing file alone, so the old one must go first. If removal fails, the
  // old file stays and the final verification reads it again.
  std::filesystem::remove(detail::FilePath(path), ec);
  auto again = makeDatafile(path, kind, progress, cancel, true);
  if (!again) return std::unexpected(again.error());
  // This second result is final; there is no further retry.
  return verifyAfter(*again, path, kind, progress);
}

base::Status EnsureTesshashDatafileWithProgress(const std::string& path, ProgressSink* progress,
                                                const std::atomic<bool>* cancel) {
  return EnsureDatafile(path, ProductionDatafile(), progress, cancel);
}

base::Status MakeTesshashDatafileIfNotExistsWithProgress(const std::string& path,
                                                         ProgressSink* progress,
                                                         const std::atomic<bool>* cancel) {
  return MakeDatafileIfNotExists(path, ProductionDatafile(), progress, cancel);
}

// An existing file also yields success here, because makeDatafile does its own existence test.
base::Status MakeTesshashDatafileWithProgress(const std::string& path, ProgressSink* progress,
                                              const std::atomic<bool>* cancel) {
  if (auto made = makeDatafile(path, ProductionDatafile(), progress, cancel, false); !made)
    return std::unexpected(made.error());
  return base::Ok();
}

base::Status VerifyTesshashDatafile(const std::string& path) {
  return VerifyDatafile(path, ProductionDatafile());
}

}  // namespace tesshash
