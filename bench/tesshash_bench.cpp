// Measures the Tesshash data file: hashing speed of each Keccak path, full
// generation plus verification of the production file, verification alone,
// and a baseline of one-at-a-time OpenSSL SHA3-256 calls on one core.
//
//   tesshash_bench keccak
//   tesshash_bench baseline
//   tesshash_bench generate PATH [THREADS [MIN_SHARED [INDEX [sequential]]]]   (deletes PATH first)
//   tesshash_bench verify PATH
//   tesshash_bench all PATH [THREADS]        (baseline, then generate; prints the ratio)
//
// Run it under taskset to choose the processors.

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tesshash/keccak.h"
#include "tesshash/tesshash.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak of the process's anonymous resident memory, sampled: the labels are
// meant to live in the file and the page cache, not in the process.
class AnonymousMemoryPeak {
 public:
  AnonymousMemoryPeak() : sampler_([this] {
      while (!stop_) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }) {}
  ~AnonymousMemoryPeak() { Stop(); }
  void Stop() {
    if (sampler_.joinable()) {
      stop_ = true;
      sampler_.join();
      sample();
    }
  }
  long PeakKiB() const { return peak_; }

 private:
  void sample() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
      if (key == "RssAnon:") {
        status >> value;
        if (value > peak_) peak_ = value;
        return;
      }
      status.ignore(1 << 10, '\n');
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread sampler_;
};

long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

constexpr std::int64_t kNodes = 40108032;

double baseline() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const EVP_MD* sha3 = EVP_sha3_256();
  std::uint8_t input[96] = {1, 2, 3};
  std::uint8_t digest[32] = {};
  const auto start = Clock::now();
  for (std::int64_t i = 0; i < kNodes; ++i) {
    // Chain each digest into the next message, as the graph does.
    std::memcpy(input + 64, digest, 32);
    std::memcpy(input + 32, &i, sizeof i);
    unsigned int size = 0;
    EVP_DigestInit_ex(context, sha3, nullptr);
    EVP_DigestUpdate(context, input, sizeof input);
    EVP_DigestFinal_ex(context, digest, &size);
  }
  const double seconds = secondsSince(start);
  EVP_MD_CTX_free(context);
  std::printf("baseline: %lld OpenSSL SHA3-256 calls on 96 bytes, one core: %.3f s (%.1f ns each) [%02x]\n",
              static_cast<long long>(kNodes), seconds, 1e9 * seconds / kNodes, digest[0]);
  return seconds;
}

void keccak() {
  constexpr int kRounds = 1 << 20;
  std::uint8_t parts[4][4][32] = {};
  tesshash::Label out[4];
  const std::uint8_t* partPointers[16];
  std::uint8_t* outPointers[4];
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) partPointers[i * 4 + k] = parts[i][k];
    outPointers[i] = out[i].data();
  }
  for (auto path : {tesshash::KeccakPath::kPortable, tesshash::KeccakPath::kAvx2}) {
    if (!tesshash::KeccakPathAvailable(path)) continue;
    const auto start = Clock::now();
    for (int r = 0; r < kRounds; ++r) {
      parts[0][3][0] = static_cast<std::uint8_t>(r);
      tesshash::Sha3ShortBatch(path, 3, partPointers, outPointers, 4);
    }
    const double seconds = secondsSince(start);
    std::printf("keccak %s: %.1f ns per 96-byte hash [%02x]\n",
                path == tesshash::KeccakPath::kAvx2 ? "avx2x4" : "portable",
                1e9 * seconds / (4.0 * kRounds), out[0][0]);
  }
}

double verify(const std::string& path) {
  const auto start = Clock::now();
  auto status = tesshash::VerifyTesshashDatafile(path);
  const double seconds = secondsSince(start);
  std::printf("verify: %.3f s (%s)\n", seconds, status ? "ok" : status.error().text.c_str());
  return seconds;
}

// The first start as the user meets it: no file, so it is generated and
// proved correct.
double generate(const std::string& path, int threads, int minShared, int index, bool sequential) {
  std::filesystem::remove(path);
  tesshash::DatafileKind kind = tesshash::ProductionDatafile();
  kind.generate.threads = threads;
  kind.generate.minSharedBatches = minShared;
  if (index > 0) {
    kind.index = index;
    kind.expectedDigest.clear();  // unknown: the verdict is then "wrong hash"
  }
  AnonymousMemoryPeak memory;
  const auto start = Clock::now();
  // With "sequential" as the sixth argument: generate, then verify in a second pass.
  auto status = sequential ? tesshash::MakeDatafileIfNotExists(path, kind, nullptr, nullptr)
                           : tesshash::EnsureDatafile(path, kind, nullptr, nullptr);
  if (status && sequential) status = tesshash::VerifyDatafile(path, kind);
  const double seconds = secondsSince(start);
  memory.Stop();
  std::printf("generate + verify: %.3f s, %d threads, keccak %s, peak anonymous memory %.1f MB, "
              "peak resident %.1f MB (%s)\n",
              seconds, threads > 0 ? threads : platform::UsableProcessorCount(),
              tesshash::BestKeccakPath() == tesshash::KeccakPath::kAvx2 ? "avx2" : "portable",
              memory.PeakKiB() / 1024.0, peakResidentKiB() / 1024.0,
              status ? "ok" : status.error().text.c_str());
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string path = argc > 2 ? argv[2] : "";
  const int threads = argc > 3 ? std::atoi(argv[3]) : 0;
  // Tuning knobs: smallest shared step in batches of four, and a smaller graph.
  const int minShared = argc > 4 ? std::atoi(argv[4]) : 0;
  const int index = argc > 5 ? std::atoi(argv[5]) : 0;
  const bool sequential = argc > 6 && std::string(argv[6]) == "sequential";
  if (mode == "keccak") {
    keccak();
  } else if (mode == "baseline") {
    baseline();
  } else if (mode == "generate" && !path.empty()) {
    generate(path, threads, minShared, index, sequential);
  } else if (mode == "verify" && !path.empty()) {
    verify(path);
  } else if (mode == "all" && !path.empty()) {
    const double base = baseline();
    const double total = generate(path, threads, minShared, index, sequential);
    std::printf("ratio generate + verify / baseline: %.3f\n", total / base);
  } else {
    std::fprintf(stderr, "usage: %s keccak | baseline | generate PATH [THREADS] | verify PATH | all PATH [THREADS]\n",
                 argv[0]);
    return 2;
  }
  return 0;
}
