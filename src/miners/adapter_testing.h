#pragma once

// Test support for the adapter tests: a runner over a data directory of its
// own, optionally with one of the built fake miner programs in its unpack
// directory, and a way to feed an adapter many lines at once.

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "miners/miners.h"
#include "platform/test_support.h"

namespace miners::adaptertest {

inline const char* kFakeHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

class AdapterRunner {
 public:
  // `fakeProgram` names a fake in the build's fake-miners folder ("ccminer",
  // which is ccminer.exe on Windows); empty leaves the unpack directory
  // without a program. `userFolder` (UTF-8) puts the data directory below a
  // folder of that name, as a user's name is in a Windows profile's path.
  AdapterRunner(const ImplFactory& make, const std::string& fakeProgram = "", const std::string& userFolder = "") {
    root_ = platform::testing::MakeTempDir("hrm-adapter-");
    dataDir_ = userFolder.empty() ? root_ : root_ / platform::PathFromUtf8(userFolder) / "AppData" / "tessle-hrm";
    std::filesystem::create_directories(dataDir_);
    const std::string file = fakeProgram + HRM_EXECUTABLE_SUFFIX;
    MinerBinary binary;
    binary.Platform = "linux";
    binary.Hash = kFakeHash;
    binary.MainExecutableName = fakeProgram.empty() ? "none" : file;
    runner_ = std::make_unique<BinaryRunner>(binary, nullptr, make, platform::PathToUtf8(dataDir_));
    if (!fakeProgram.empty()) {
      const std::filesystem::path unpacked = platform::PathFromUtf8(runner_->unpackDir());
      std::filesystem::create_directories(unpacked);
      std::filesystem::copy_file(std::filesystem::path(HRM_BINARY_DIR) / "world/programs/fake-miners" / file,
                                 unpacked / file);
    }
  }
  ~AdapterRunner() {
    runner_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  AdapterRunner(const AdapterRunner&) = delete;
  AdapterRunner& operator=(const AdapterRunner&) = delete;

  BinaryRunner& Runner() { return *runner_; }
  template <typename Impl>
  Impl& Adapter() {
    return dynamic_cast<Impl&>(runner_->Impl());
  }
  std::string DataPath(const std::string& name) const { return platform::PathToUtf8(dataDir_ / name); }

  // The fake's control file ("KEY=VALUE" lines) beside the program.
  void Control(const std::string& text) {
    std::ofstream(platform::PathFromUtf8(runner_->unpackDir()) / "fake-miner.control") << text;
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path dataDir_;
  std::unique_ptr<BinaryRunner> runner_;
};

inline void Feed(MinerImpl& impl, std::initializer_list<std::string_view> lines) {
  for (auto line : lines) impl.ParseOutput(line);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every line of `text` through a configuration writer, as Configure copies a template.
template <typename Writer>
std::string CopyThrough(Writer& writer, const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) out += writer.Line(line);
  return out;
}

}  // namespace miners::adaptertest
