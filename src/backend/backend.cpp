#include "backend/backend.h"

#include "kvstore/store.h"
#include "logging/log.h"
#include "shell/shell.h"
#include "util/util.h"

namespace backend {

Backend::Backend(bool alreadyRunning) : alreadyRunning_(alreadyRunning) {}

util::Result<std::unique_ptr<Backend>> Backend::NewBackend(bool alreadyRunning) {
  std::unique_ptr<Backend> b(new Backend(alreadyRunning));
  if (alreadyRunning) return b;
  auto store = kvstore::Store::Open(util::DataPath("settings.db"));
  if (!store) return std::unexpected(store.error());
  b->settings_ = std::move(*store);
  return b;
}

Backend::~Backend() {
  StopBackgroundTasksForTest();
}

void Backend::StopBackgroundTasksForTest() {
  StopMining();
  signals_->stopUpdate.Close();
  signals_->prerequisiteInstall.Close();
  std::vector<Task> threads;
  {
    std::lock_guard<std::mutex> lock(threadsMu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void Backend::spawn(std::function<void()> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lock(threadsMu_);
  // Every mining run leaves four ended loops behind; joining them here keeps
  // their threads and stacks from piling up over a long session.
  std::erase_if(threads_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  threads_.push_back(Task{std::thread([task = std::move(task), done] {
                            task();
                            done->store(true);
                          }),
                          done});
}

void Backend::emit(const std::string& event, const nlohmann::json& payload) {
  shell::Runtime* runtime;
  {
    std::lock_guard<std::mutex> lock(mu_);
    runtime = runtime_;
  }
  if (runtime) runtime->Emit(event, payload);
}

void Backend::ShellInit(shell::Runtime& runtime) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    runtime_ = &runtime;
  }
  spawn([this] { PrerequisiteProxyLoop(); });
  spawn([this] { UpdateLoop(); });
}

void Backend::Close() {
  shell::Runtime* runtime;
  {
    std::lock_guard<std::mutex> lock(mu_);
    runtime = runtime_;
  }
  if (runtime) runtime->Close();
}

void Backend::PrerequisiteProxyLoop() {
  while (auto installing = signals_->prerequisiteInstall.Receive()) {
    emit("prerequisiteInstall", *installing ? "1" : "0");
  }
}

std::shared_ptr<wallet::Wallet> Backend::currentWallet() {
  std::lock_guard<std::mutex> lock(mu_);
  return wal_;
}

std::shared_ptr<pools::Pool> Backend::currentPool() {
  std::lock_guard<std::mutex> lock(mu_);
  return pool_;
}

RunnerList Backend::currentRunners() {
  std::lock_guard<std::mutex> lock(mu_);
  return minerBinaries_;
}

RunnerList Backend::MinerBinariesForTest() { return currentRunners(); }

}  // namespace backend
