#include "miners/miners.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "platform/platform.h"
#include "prerequisites/prerequisites.h"
#include "util/archive.h"
#include "util/digest.h"
#include "util/endpoints.h"
#include "util/http.h"

namespace miners {

namespace fs = std::filesystem;

// ---- Catalogue -------------------------------------------------------------

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A value of the wrong type leaves the field at its default and does not reject the entry.
void readText(const nlohmann::json& value, std::string& field) {
  if (value.is_string()) field = value.get<std::string>();
}

void readFlag(const nlohmann::json& value, bool& field) {
  if (value.is_boolean()) field = value.get<bool>();
}

// Keys are matched without regard to case, and unknown ones are ignored. If two keys differ only
// in case, the one that comes later in the object's order wins.
MinerBinary readEntry(const nlohmann::json& object) {
  MinerBinary binary;
  for (const auto& [key, value] : object.items()) {
    const std::string name = lower(key);
    if (name == "platform") readText(value, binary.Platform);
    else if (name == "gpuplatform") readText(value, binary.GpuPlatformString);
    else if (name == "url") readText(value, binary.Url);
    else if (name == "sha256") readText(value, binary.Hash);
    else if (name == "mainexecutablename") readText(value, binary.MainExecutableName);
    else if (name == "closedsource") readFlag(value, binary.ClosedSource);
    else if (name == "testnet") readFlag(value, binary.Testnet);
    else if (name == "multigpuminer") readFlag(value, binary.MultiGPUMiner);
    else if (name == "enableintegrated") readFlag(value, binary.EnableIntegrated);
    else if (name == "minerprerequisites" && value.is_array()) {
      // A second spelling of the key replaces the list instead of adding to it.
      binary.Prerequisites.clear();
      for (const auto& item : value) {
        if (item.is_string()) binary.Prerequisites.push_back(item.get<std::string>());
      }
    }
  }
  return binary;
}

}  // namespace

std::vector<MinerBinary> ParseMinerBinaries(const nlohmann::json& document) {
  if (!document.is_array()) return {};
  std::vector<MinerBinary> binaries;
  for (const auto& entry : document) {
    // What was read before it stands.
    if (!entry.is_object()) {
      logging::Warnf("miners.json holds an entry that is no object after %d entries; reading stops there",
                     static_cast<int>(binaries.size()));
      break;
    }
    binaries.push_back(readEntry(entry));
  }
  for (auto& binary : binaries) {
    if (binary.GpuPlatformString == "AMD") binary.GPUType = util::GPUTypeAMD;
    else if (binary.GpuPlatformString == "NVIDIA") binary.GPUType = util::GPUTypeNVIDIA;
    else if (binary.GpuPlatformString == "INTEL") binary.GPUType = util::GPUTypeIntel;
    else logging::Warnf("Found unrecognized platform [%s] in miners.json\n", binary.GpuPlatformString);
  }
  return binaries;
}

// Turns each way of failing into a sentence that names the URL: no reply, a redirect left
// unfollowed, an HTTP error, a body that is no JSON, and a list without usable entries.
util::Result<std::vector<MinerBinary>> FetchMinerBinaries() {
  const std::string url = util::Endpoint(util::endpoint::kCatalogue);
  const std::string what = "The list of miner programs (" + url + ")";
  auto reply = util::HttpGet(url);
  if (!reply) return util::Fail(what + " could not be fetched: " + reply.error().text);
  // A redirect that could not be followed (no new address given).
  if (reply->status >= 300 && reply->status < 400) {
    return util::Fail(what + " has moved elsewhere (HTTP " + std::to_string(reply->status) + ").");
  }
  if (reply->status >= 400) {
    return util::Fail(what + " could not be fetched: the server answered HTTP " + std::to_string(reply->status) +
                      ".");
  }
  auto document = util::DecodeJson(reply->body);
  if (!document) return util::Fail(what + " is not a list the program can read: " + document.error().text);
  auto binaries = ParseMinerBinaries(*document);
  if (binaries.empty()) return util::Fail(what + " names no miner program the program can read.");
  return binaries;
}

// For callers that can do without the reason: the error goes to the debug log and the list is
// empty.
std::vector<MinerBinary> GetMinerBinaries() {
  auto binaries = FetchMinerBinaries();
  if (!binaries) {
    logging::Debugf("Could not read miners.json: %s\n", binaries.error().text);
    return {};
  }
  return *binaries;
}

// ---- Process of one launch -------------------------------------------------

MinerProcess::MinerProcess(std::unique_ptr<platform::Process> process, MinerImpl& impl, std::string logPrefix,
                           std::function<void()> onExit)
    : process_(std::move(process)), impl_(impl), logPrefix_(std::move(logPrefix)), onExit_(std::move(onExit)) {
  // The reaper joins pump_, so the pump thread has to be assigned before the reaper starts.
  pump_ = std::thread([this] { pump(); });
  reaper_ = std::thread([this] { reap(); });
}

// Killing the process lets the reaper's wait end. The reaper joins the pump, so joining the reaper
// covers both threads.
MinerProcess::~MinerProcess() {
  Kill();
  if (reaper_.joinable()) reaper_.join();
}

// Splits the process output into lines for the adapter, until the output ends or a read fails. An
// incomplete line stays in pending between reads.
void MinerProcess::pump() {
  // Lines longer than the buffer come out in buffer-sized pieces, each
  // handed on as a line of its own.
  constexpr std::size_t kLineBuffer = 4096;
  std::string pending;
  char chunk[kLineBuffer];
  std::string reason = "EOF";
  for (;;) {
    long n = process_->ReadOutput(chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      reason = std::strerror(errno);
      break;
    }
    pending.append(chunk, static_cast<std::size_t>(n));
    // start moves through the buffer while lines are handed on, and the consumed part is erased
    // once per read instead of once per line.
    std::size_t start = 0;
    for (;;) {
      auto newline = pending.find('\n', start);
      std::size_t available = (newline == std::string::npos ? pending.size() : newline) - start;
      // A line of 5000 bytes arrives as 4096 and then 904. Without a newline in sight a full piece
      // is handed on at once, so pending cannot grow without bound. A line of exactly 4096 bytes
      // is followed by an empty one when its newline is reached.
      if (available >= kLineBuffer) {
        std::size_t take = kLineBuffer;
        // Keep a carriage return for the next piece: it may be the first
        // half of a "\r\n" ending.
        if (pending[start + take - 1] == '\r') --take;
        impl_.ParseOutput(std::string_view(pending).substr(start, take));
        start += take;
        continue;
      }
      if (newline == std::string::npos) break;
      std::string_view line = std::string_view(pending).substr(start, newline - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      impl_.ParseOutput(line);
      start = newline + 1;
    }
    pending.erase(0, start);
  }
  // Output that ends without a newline still counts as a last line.
  if (!pending.empty()) impl_.ParseOutput(pending);
  logging::Debugf("%sError on readline from stdout/err: %s", logPrefix_, reason);
}

void MinerProcess::reap() {
  int status = process_->Wait();
  // The program is gone and its group killed; a helper that left the group
  // may hold the pipe open for hours, so its end is not waited for.
  process_->EndOutput();
  if (onExit_) onExit_();
  pump_.join();
  std::lock_guard<std::mutex> lock(mu_);
  status_ = status;
  finished_ = true;
  done_.notify_all();
}

int MinerProcess::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  done_.wait(lock, [&] { return finished_; });
  return status_;
}

// Gives no value when the limit passes first; the process goes on running in that case.
std::optional<int> MinerProcess::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!done_.wait_for(lock, limit, [&] { return finished_; })) return std::nullopt;
  return status_;
}

void MinerProcess::Kill() { process_->Kill(); }

int MinerProcess::Pid() const { return process_->Pid(); }

bool MinerProcess::Finished() {
  std::lock_guard<std::mutex> lock(mu_);
  return finished_;
}

// ---- Runner ----------------------------------------------------------------

namespace {

bool validDigestText(const std::string& text) { return util::ParseHexDigest(text).has_value(); }

}  // namespace

// The adapter is made last, when the entry and the data directory are already in place, because it
// receives this runner and may use both.
BinaryRunner::BinaryRunner(MinerBinary binary, util::Channel* prerequisiteInstall, const ImplFactory& makeImpl,
                           std::string dataDirectory)
    : binary_(std::move(binary)),
      prerequisiteInstall_(prerequisiteInstall),
      dataDirectory_(std::move(dataDirectory)) {
  impl_ = makeImpl(*this);
}

BinaryRunner::~BinaryRunner() {
  std::vector<std::shared_ptr<MinerProcess>> children;
  {
    // The list is taken over under the lock but awaited outside it. The exit callback of a
    // supervised child needs cmdMu_, so waiting with the lock held would never end.
    std::lock_guard<std::mutex> lock(cmdMu_);
    children.swap(children_);
    cmd_.reset();
  }
  for (auto& child : children) child->Kill();
  // Their tasks use the adapter: they must be done before it goes, even
  // where someone else still holds a handle.
  for (auto& child : children) child->Wait();
  children.clear();
}

std::string BinaryRunner::logPrefix() const {
  return "[Miner " + binary_.Platform + "/" + std::to_string(static_cast<int>(binary_.GPUType)) + "]";
}

std::string BinaryRunner::DataPath(const std::string& name) const { return platform::JoinPath(dataDirectory_, name); }

std::string BinaryRunner::ArgumentPath(const std::string& name) const {
  return platform::PathForProgram(DataPath(name), ExecutableDirectory());
}

// The archive is stored under its digest without an ending, which is why unpack looks at the URL
// to tell the format.
std::string BinaryRunner::downloadPath() const {
  return platform::JoinPath(DataPath("miners"), binary_.Hash);
}

std::string BinaryRunner::unpackDir() const {
  return platform::JoinPath(DataPath("miners"), "unpacked-" + binary_.Hash);
}

util::Status BinaryRunner::Install() {
  // The digest text also names a file and a directory: refuse it before
  // anything is touched unless it is exactly a digest.
  if (!validDigestText(binary_.Hash)) {
    return util::Fail(logPrefix() + "Invalid SHA256 hash in miners.json: [" + binary_.Hash + "]");
  }
  // Prerequisites come before the download, and the first one that fails ends the installation.
  for (const auto& name : binary_.Prerequisites) {
    auto installed = prerequisites::Install(name, prerequisiteInstall_);
    if (!installed) return installed;
  }
  auto available = ensureAvailable();
  if (!available) return available;
  return unpack();
}

// Loops until the file on disk has the expected digest or an error ends it. A wrong old file is
// removed in the first pass, downloaded anew in the second, and then either accepted or reported.
util::Status BinaryRunner::ensureAvailable() {
  const std::string prefix = logPrefix();
  auto expected = util::ParseHexDigest(binary_.Hash);
  if (!expected) return util::Fail(prefix + "Invalid SHA256 hash in miners.json: [" + binary_.Hash + "]");
  const std::string path = downloadPath();
  for (;;) {
    std::error_code ec;
    // create_directory returns true only if it made the folder, so the permissions of an existing
    // one are left alone. If it could not be made, opening the download file fails further down
    // and reports it.
    if (const fs::path miners = platform::PathFromUtf8(DataPath("miners")); fs::create_directory(miners, ec)) {
      fs::permissions(miners, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    bool fresh = false;
    auto st = fs::status(platform::PathFromUtf8(path), ec);
    if (!fs::exists(st)) {
      // A missing file is the ordinary reason to download. Another error, such as a denied access,
      // is reported, since a download would not cure it.
      if (ec && ec != std::errc::no_such_file_or_directory) return util::Fail("stat " + path + ": " + ec.message());
      logging::Debugf("%sBinary not found, downloading...", prefix);
      // A download that failed says why (no space, too large, too slow, no
      // connection) and leaves nothing behind; a complete but wrong one shows
      // up in the digest below.
      if (auto downloaded = download(); !downloaded) {
        std::string error = prefix + "Download failed: " + downloaded.error().text;
        logging::Errorf("%s", error);
        return util::Fail(error);
      }
      // Marks a file fetched in this pass. A wrong digest then means that the source or the
      // catalogue is wrong, and another pass would not help.
      fresh = true;
    } else {
      logging::Debugf("%sDaemon file already exists", prefix);
    }
    auto sum = util::ShaSum(path);
    if (!sum) return std::unexpected(sum.error());
    // Compares bytes, so the case of the catalogue's digits does not matter.
    if (*sum == *expected) {
      logging::Debugf("%sDaemon file is available and correct", prefix);
      return util::Ok();
    }
    logging::Warnf("%sHash differs: [%x] vs [%s]", prefix, logging::Bytes{std::vector<std::uint8_t>(sum->begin(), sum->end())},
                   binary_.Hash);
    // The file stays on disk. The next Install sees it as an old one, finds the digest wrong and
    // replaces it.
    if (fresh) {
      std::string error = prefix + "Freshly downloaded node did not have correct SHA256 hash";
      logging::Errorf("%s", error);
      return util::Fail(error);
    }
    if (!fs::remove(platform::PathFromUtf8(path), ec)) return util::Fail("remove " + path + ": " + ec.message());
  }
}

util::Status BinaryRunner::download() {
  const std::string path = downloadPath();
  std::FILE* file = platform::OpenStdioFile(path, "w+b");  // read-write for all, less the umask
  if (file == nullptr) return util::Fail("open " + path + ": " + std::strerror(errno));
  util::DownloadLimits limits;
  limits.maxBytes = timing_.downloadMaxBytes;
  limits.minRate = timing_.downloadMinRate;
  limits.window = timing_.downloadStall;
  limits.failOnHttpError = true;
  auto copied = util::DownloadToFd(binary_.Url, fileno(file), limits, OnDownload);
  logging::Debugf("%sDaemon file downloaded", logPrefix());
  std::fclose(file);
  if (!copied) {
    // A part of an archive is of no use, and may be what filled the disk.
    std::error_code ec;
    fs::remove(platform::PathFromUtf8(path), ec);
  }
  return copied;
}

namespace {

// What an unpack left, file by file: its place below the unpack directory,
// size and time of last change, one file a line.
std::string describeTree(const fs::path& dir) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code statError;
    if (!it->is_regular_file(statError) || it->is_symlink(statError)) continue;
    const auto size = it->file_size(statError);
    const auto changed = it->last_write_time(statError);
    if (statError) return {};
    lines.push_back(platform::PathToUtf8(it->path().lexically_relative(dir)) + "\t" + std::to_string(size) + "\t" +
                    std::to_string(changed.time_since_epoch().count()));
  }
  if (ec) return {};
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Every file the manifest names is there as it was unpacked; files added
// since (a miner's own log) do not count.
bool unpackIntact(const fs::path& dir, const std::string& manifest) {
  if (manifest.empty()) return false;
  const auto now = linesOf(describeTree(dir));
  for (const auto& line : linesOf(manifest)) {
    if (!std::binary_search(now.begin(), now.end(), line)) return false;
  }
  return true;
}

std::string readWhole(const std::string& path) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> in(platform::OpenStdioFile(path, "rb"), &std::fclose);
  if (!in) return {};
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) text.append(buffer, n);
  return text;
}

}  // namespace

std::string BinaryRunner::unpackManifestPath() const {
  return platform::JoinPath(DataPath("miners"), "unpacked-" + binary_.Hash + ".files");
}

util::Status BinaryRunner::unpack() {
  const std::string prefix = logPrefix();
  if (!validDigestText(binary_.Hash)) {
    return util::Fail(prefix + "Invalid SHA256 hash in miners.json: [" + binary_.Hash + "]");
  }
  const std::string dirText = unpackDir();
  const fs::path dir = platform::PathFromUtf8(dirText);
  const std::string manifestPath = unpackManifestPath();
  const std::string& url = binary_.Url;
  const bool zip = url.ends_with(".zip");
  if (!zip && !url.ends_with(".tar.gz") && !url.ends_with(".tgz")) {
    return util::Fail("Unknown archive format, cannot unpack: " + url);
  }
  std::error_code ec;
  // The directory is named by the archive's digest: as long as every file
  // unpacked from it is unchanged there is nothing to do, and a running miner
  // keeps its files.
  if (unpackIntact(dir, readWhole(manifestPath))) {
    logging::Debugf("%sUnpacked files are in place", prefix);
    return util::Ok();
  }
  fs::remove(platform::PathFromUtf8(manifestPath), ec);
  auto st = fs::symlink_status(dir, ec);
  if (fs::exists(st) || (ec && ec != std::errc::no_such_file_or_directory)) {
    logging::Debugf("%sRemoving unpack directory", prefix);
    std::this_thread::sleep_for(timing_.unpackPause);
    fs::remove_all(dir, ec);
    if (ec) return util::Fail("remove " + dirText + ": " + ec.message());
  }
  if (!fs::exists(fs::symlink_status(dir, ec))) {
    logging::Debugf("%s(Re)creating unpack directory", prefix);
    fs::create_directories(dir, ec);
    if (ec) return util::Fail("mkdir " + dirText + ": " + ec.message());
    fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ec);
  }
  util::Status unpacked = zip ? util::UnpackZip(downloadPath(), dirText, timing_.unpackMaxBytes)
                               : util::UnpackTar(downloadPath(), dirText, timing_.unpackMaxBytes);
  if (!unpacked) {
    // Half an archive is of no use, and a bomb's half may be most of the disk.
    fs::remove_all(dir, ec);
    logging::Errorf("%sUnpacking failed: %s", prefix, unpacked.error().text);
    return unpacked;
  }
  const std::string manifest = describeTree(dir);
  if (auto written = platform::WriteFileAtomically(manifestPath, manifest, false); !written) {
    logging::Warnf("%sCould not note the unpacked files: %s", prefix, written.error().text);
  }
  return util::Ok();
}

namespace {

// Depth first, a directory before its entries, entries in byte order.
// Returns false when the walk has to stop.
bool walk(const fs::path& dir, const std::string& wanted, std::string& found) {
  std::error_code ec;
  // A directory that cannot be read stops the walk, but a match made earlier stays in found.
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    entries.push_back(*it);
  }
  // A failed increment can also end the loop by itself, so the error is looked at once more.
  if (ec) return false;
  // The iterator promises no order. Sorting makes the last match, and so the chosen program, the
  // same on each run.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return platform::PathToUtf8(a.path().filename()) < platform::PathToUtf8(b.path().filename());
  });
  for (const auto& entry : entries) {
    // A directory with the wanted name matches too. In "ccminer/ccminer" the directory is noted
    // first and the file inside then replaces it.
    if (platform::PathToUtf8(entry.path().filename()) == wanted) found = platform::PathToUtf8(entry.path());
    // Linked directories are not entered, which keeps a link to a parent from sending the walk
    // round in circles.
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
      if (!walk(entry.path(), wanted, found)) return false;
    }
  }
  return true;
}

}  // namespace

// The outcome of the walk is ignored on purpose of the result: an early stop still returns the
// last match made before it. An invalid digest text or a missing folder gives an empty string.
std::string BinaryRunner::findExecutable() const {
  if (!validDigestText(binary_.Hash)) return {};
  std::string found;
  walk(platform::PathFromUtf8(unpackDir()), binary_.MainExecutableName, found);
  return found;
}

std::string BinaryRunner::ExecutableDirectory() const {
  auto executable = findExecutable();
  if (executable.empty()) return {};
  return platform::PathToUtf8(platform::PathFromUtf8(executable).parent_path());
}

// ---- Supervision -----------------------------------------------------------

util::Result<std::shared_ptr<MinerProcess>> BinaryRunner::launch(const std::vector<std::string>& args,
                                                                  bool supervised) {
  const std::string executable = findExecutable();
  if (executable.empty()) return util::Fail("Cannot find main miner binary in unpack folder");
  {
    std::lock_guard<std::mutex> lock(cmdMu_);
    if (interrupted_) return util::Fail(logPrefix() + "Mining was stopped");
  }
  logging::Debugf("Launching %s %v\n", executable, args);

  platform::ProcessOptions options;
  options.program = executable;
  options.args = args;
  options.workingDirectory = platform::PathToUtf8(platform::PathFromUtf8(executable).parent_path());
  options.captureOutput = true;
  options.hidden = true;
  options.dieWithParent = true;
  auto process = platform::StartProcess(options);
  if (!process) return std::unexpected(process.error());

  std::function<void()> onExit;
  std::vector<std::shared_ptr<MinerProcess>> reaped;
  std::shared_ptr<MinerProcess> child;
  {
    std::lock_guard<std::mutex> lock(cmdMu_);
    // Interrupted while it started: the handle's end kills it.
    if (interrupted_) return util::Fail(logPrefix() + "Mining was stopped");
    if (supervised) {
      // Only the latest supervised launch may clear the flag: a killed
      // predecessor can be reaped after its successor started.
      const std::uint64_t launchNumber = ++supervisedLaunch_;
      running_.store(true);
      onExit = [this, launchNumber] {
        std::lock_guard<std::mutex> lock(cmdMu_);
        if (supervisedLaunch_ == launchNumber) running_.store(false);
      };
    }
    child.reset(new MinerProcess(std::move(*process), *impl_, logPrefix(), std::move(onExit)));
    auto keep = std::partition(children_.begin(), children_.end(), [](const auto& c) { return !c->Finished(); });
    reaped.assign(keep, children_.end());
    children_.erase(keep, children_.end());
    children_.push_back(child);
    cmd_ = child;
  }
  return child;
}

util::Result<int> BinaryRunner::RunToExit(const std::vector<std::string>& args) {
  auto child = launch(args, false);
  if (!child) return std::unexpected(child.error());
  if (auto status = (*child)->WaitFor(timing_.listingLimit)) return *status;
  // A stuck driver can keep a listing waiting for ever.
  (*child)->Kill();
  (void)(*child)->Wait();
  const auto limit = timing_.listingLimit.count();
  const std::string error = logPrefix() + "The miner's run " + (args.empty() ? std::string() : args.front()) +
                            " did not end within " +
                            (limit % 1000 == 0 ? std::to_string(limit / 1000) + " seconds" : std::to_string(limit) + " ms");
  logging::Errorf("%s", error);
  return util::Fail(error);
}

void BinaryRunner::Interrupt() {
  std::vector<std::shared_ptr<MinerProcess>> children;
  {
    std::lock_guard<std::mutex> lock(cmdMu_);
    interrupted_ = true;
    children = children_;
  }
  for (const auto& child : children) child->Kill();
}

util::Status BinaryRunner::Start(const BinaryArguments& args) {
  {
    std::lock_guard<std::mutex> lock(cmdMu_);
    interrupted_ = false;
  }
  auto installed = Install();
  if (!installed) return installed;
  usedArgs_ = args;
  lastStarted_ = Clock::now();
  rapidFails_ = 0;
  restarts_.store(0);
  resumeAfterHold_ = false;
  restartRequested_.store(false);
  giveUpRequested_.store(false);
  if (impl_->AvailableGPUs() == 0) return util::Fail("err_no_gpus");
  auto launched = launch(impl_->ConstructCommandlineArgs(args), true);
  if (!launched) return std::unexpected(launched.error());
  return util::Ok();
}

RunningState BinaryRunner::CheckRunning() {
  {
    // A stop is under way: what it killed is not restarted.
    std::lock_guard<std::mutex> lock(cmdMu_);
    if (interrupted_) return RunningStateHeld;
  }
  if (giveUpRequested_.exchange(false)) {
    logging::Infof("Miner [%s] reports no hash rate however often it restarts, giving up on it.",
                   binary_.MainExecutableName);
    (void)Stop();
    return RunningStateRapidFail;
  }
  if (Held()) {
    if (running_.load()) {
      logging::Infof("Holding miner [%s] stopped", binary_.MainExecutableName);
      (void)Stop();
    }
    // The start after the hold is not a failure of the program, nor a restart.
    lastStarted_.reset();
    restartRequested_.store(false);
    resumeAfterHold_ = true;
    return RunningStateHeld;
  }
  if (std::exchange(resumeAfterHold_, false) && !running_.load()) {
    logging::Infof("Starting miner [%s] again after its hold", binary_.MainExecutableName);
    (void)restart();
    return RunningStateRunning;
  }
  if (restartRequested_.exchange(false) && running_.load()) {
    logging::Infof("Miner [%s] reports no hash rate, restarting it", binary_.MainExecutableName);
    (void)Stop();
    restarts_.fetch_add(1);
    (void)restart();
    return RunningStateRestarted;
  }
  if (running_.load()) return RunningStateRunning;
  logging::Infof("Miner [%s] stopped running.", binary_.MainExecutableName);
  if (lastStarted_ && Clock::now() - *lastStarted_ < timing_.rapidFailWindow) {
    ++rapidFails_;
    if (rapidFails_ > 3) {
      logging::Infof("Miner [%s] is rapidly failing, not restarting it.", binary_.MainExecutableName);
      return RunningStateRapidFail;
    }
  }
  logging::Infof("Restarting miner [%s]", binary_.MainExecutableName);
  restarts_.fetch_add(1);
  (void)restart();
  return RunningStateRestarted;
}

util::Status BinaryRunner::restart() {
  // Set before the launch is tried, so a launch that fails is seen by the next check as a program
  // that stopped quickly and counts towards giving up.
  lastStarted_ = Clock::now();
  auto launched = launch(impl_->ConstructCommandlineArgs(usedArgs_), true);
  if (!launched) return std::unexpected(launched.error());
  return util::Ok();
}

util::Status BinaryRunner::Stop() {
  // Every child, not just the latest: a listing run replaces the handle of
  // the miner it was started beside. Their end is awaited, so that nothing
  // this runner started is alive once Stop returns.
  std::vector<std::shared_ptr<MinerProcess>> children;
  {
    // The handles are copied so that the waiting happens without cmdMu_, which the exit callbacks
    // need. Finished children stay in the list until the next launch clears them out, and waiting
    // for them returns at once.
    std::lock_guard<std::mutex> lock(cmdMu_);
    children = children_;
  }
  for (const auto& child : children) child->Kill();
  for (const auto& child : children) child->Wait();
  return util::Ok();
}

// Polls the flag, so a stop followed by a restart within one interval can go unnoticed. The flag
// clears before the last output has been parsed; Stop is the call that waits for that as well.
void BinaryRunner::WaitUntilStopped() {
  while (running_.load()) std::this_thread::sleep_for(timing_.stopPoll);
}

}  // namespace miners
