#pragma once

// Test support for runner tests: a recording adapter, a private data
// directory, and tar.gz archives made on the spot.

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "miners/miners.h"

namespace miners::runnertest {

// Hands the runner a fixed argument list and keeps every line it is given.
class RecordingImpl : public MinerImpl {
 public:
  std::int8_t AvailableGPUs() override { return gpus; }
  util::Status Configure(const BinaryArguments&) override { return util::Ok(); }
  std::vector<std::string> ConstructCommandlineArgs(const BinaryArguments&) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++launches_;
    return args;
  }
  std::uint64_t HashRate() override { return 0; }
  void ParseOutput(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  int Launches() {
    std::lock_guard<std::mutex> lock(mu_);
    return launches_;
  }

  std::int8_t gpus = 1;
  std::vector<std::string> args;

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  int launches_ = 0;                // guarded by mu_
};

inline ImplFactory RecordingFactory() {
  return [](BinaryRunner&) { return std::make_unique<RecordingImpl>(); };
}

inline RecordingImpl& Recorder(BinaryRunner& runner) { return dynamic_cast<RecordingImpl&>(runner.Impl()); }

// A temporary folder removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hrm-miners-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes a gzip-compressed tar of (name, content) files, all executable.
inline void WriteTarGz(const std::filesystem::path& file,
                       const std::vector<std::pair<std::string, std::string>>& files) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, file.c_str());
  for (const auto& [name, content] : files) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace miners::runnertest
