// A first start of the real program from an empty data folder to mining, with
// the whole 1.28 GB data file generated on the way, and its shutdown on a
// termination signal while the miners run. The one full-size generation of
// the backend's tests.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backend/testing/backend_world.h"
#include "backend/testing/program.h"
#include "platform/process_testing.h"
#include "shell/testing/page_client.h"
#include "tesshash/tesshash.h"
#include "world.h"

namespace backend::testing {
namespace {

std::vector<std::string> TrackedEvents(world::World& w) {
  httplib::Client client(w.Host(), w.Port());
  auto res = client.Get("/control/tracking/requests");
  std::vector<std::string> out;
  if (!res) return out;
  for (const auto& r : json::parse(res->body)) {
    httplib::Params params;
    httplib::detail::parse_query_text(r["query"].get<std::string>(), params);
    auto param = [&](const char* key) {
      auto it = params.find(key);
      return it == params.end() ? std::string() : it->second;
    };
    out.push_back(param("e_c") + "/" + param("e_a") + "/" + param("e_n"));
  }
  return out;
}

TEST(ProgramFullSize, FirstStartMinesAndATerminationSignalEndsEverything) {
  // Miners orphaned by the program come to this process, which can then tell
  // how they ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempFolder root("hrm-full-size");
  const fs::path dataDir = root.Path() / "appdata" / "tessle-hrm";
  world::Options options;
  options.seed = DefaultSeed();
  world::World world(options);
  // The program keeps connections for reuse, so the world's stop waits for them
  // a moment; with no wait at all, a request that comes a little after its
  // connection is dropped unanswered.
  world.Server().set_keep_alive_timeout(1);
  world.Start();
  fs::create_directories(dataDir);
  world.WriteEndpointsFile(dataDir.string());

  Program program(root.Path(), {{"FAKE_MINER_RATE_MODE", "rising"}});
  auto page = shell::testing::PageClient::FromPageUrl(program.PageUrl());
  ASSERT_TRUE(page && page->Connected()) << program.Stderr();
  ASSERT_EQ(page->Call("WalletInitialized"), 0);
  ASSERT_EQ(page->Call("InitWallet", {"correct horse battery"}), true);
  ASSERT_EQ(page->Call("WalletInitialized"), 1);

  ASSERT_EQ(page->Call("PerformChecks", json::array(), std::chrono::minutes(15)), "ok");
  std::vector<std::string> statuses;
  for (const auto& p : page->Payloads("checkStatus")) statuses.push_back(p);
  EXPECT_EQ(statuses, (std::vector<std::string>{"rapidfail", "compatibility", "installing_miners", "tesshash"}));
  std::vector<double> progress;
  for (const auto& p : page->Payloads("tesshashProgress")) progress.push_back(p.get<double>());
  ASSERT_FALSE(progress.empty()) << "the generation reports its progress";
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 100.0) << "the bar reaches its end";
  EXPECT_EQ(fs::file_size(dataDir / "tesshash.dat"), static_cast<std::uintmax_t>(tesshash::kTesshashDatafileSize));

  ASSERT_EQ(page->Call("StartMining"), true);
  // Rising rates from the fake miners reach the page.
  std::vector<std::string> rates;
  ASSERT_TRUE(page->WaitFor([&](const std::vector<shell::testing::PageEvent>& events) {
    rates.clear();
    for (const auto& e : events) {
      if (e.name == "hashRate" && e.payload != "0.00 kH/s" && (rates.empty() || rates.back() != e.payload)) {
        rates.push_back(e.payload);
      }
    }
    return rates.size() >= 3;
  }, std::chrono::minutes(2)));
  EXPECT_TRUE(page->WaitForEvent("runningMiners", [](const json& p) { return p == 2; }, std::chrono::minutes(1)));

  std::vector<ProcessInfo> miners;
  for (const auto& p : Descendants(program.Pid())) {
    if (p.name == "ccminer" || p.name == "TesshashMiner") miners.push_back(p);
  }
  ASSERT_EQ(miners.size(), 2u);

  program.Signal(SIGTERM);
  auto status = program.Wait(std::chrono::seconds(120));
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  // Each miner was killed by the program: either the program reaped it before
  // it ended, or it came to this process already killed.
  for (const auto& miner : miners) {
    SCOPED_TRACE(miner.name);
    int minerStatus = 0;
    pid_t reaped = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((reaped = waitpid(miner.pid, &minerStatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reaped == miner.pid) {
      EXPECT_TRUE(WIFSIGNALED(minerStatus) && WTERMSIG(minerStatus) == SIGKILL) << minerStatus;
    } else {
      EXPECT_EQ(reaped, -1) << "still running";
      EXPECT_EQ(errno, ECHILD);
    }
  }
  // Nothing the program started is left.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  EXPECT_TRUE(Descendants(getpid()).empty());

  // The last usage event was queued after the miners were stopped, and the
  // program waited until the collector had it.
  const auto tracked = TrackedEvents(world);
  const auto shutdown = std::find(tracked.begin(), tracked.end(), "Lifecycle/Shutdown/");
  ASSERT_NE(shutdown, tracked.end());
  const auto stop = std::find(tracked.begin(), tracked.end(), "Mining/Stop/");
  EXPECT_LT(stop, shutdown) << "the miners are stopped first";
  EXPECT_EQ(tracked.front(), "Lifecycle/Startup/HRM/2.1-beta2-7f826b5");

  // The rig restarts with no page open: mining was not stopped by the user,
  // so it resumes by itself. Each miner now starts a helper of its own.
  Program restarted(root.Path(), {{"FAKE_MINER_CHILDREN", "1"}});
  std::vector<ProcessInfo> family;
  const auto patience = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (std::chrono::steady_clock::now() < patience) {
    family.clear();
    for (const auto& p : Descendants(restarted.Pid())) {
      if (p.name == "ccminer" || p.name == "TesshashMiner") family.push_back(p);
    }
    if (family.size() == 4u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(family.size(), 4u) << "two miners and their helpers, with no page\n" << restarted.Stderr();

  // A crash: nothing of any miner's group outlives the program.
  const auto killed = std::chrono::steady_clock::now();
  restarted.Signal(SIGKILL);
  ASSERT_TRUE(restarted.Wait(std::chrono::seconds(30)));
  for (const auto& p : family) {
    SCOPED_TRACE(p.name + " " + std::to_string(p.pid));
    EXPECT_TRUE(platform::testing::BecomesDead(p.pid));
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  std::printf("miner groups ended %lld ms after the program was killed\n", static_cast<long long>(took.count()));
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  world.Stop();
}

}  // namespace
}  // namespace backend::testing
