// Opens the native window on the test page (run under a virtual X server):
// the page calls "Echo", receives the event the handler emits, reports what
// it saw and closes the window. Passes when all of that arrived and Run
// returned.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "logging/log.h"
#include "shell/shell.h"

namespace {

int Fail(const char* why) {
  std::fprintf(stderr, "FAIL: %s\n", why);
  return 1;
}

}  // namespace

int main() {
  using nlohmann::json;
  logging::SetLogLevel(3);
  auto page = shell::ReadPageFolder(HRM_SOURCE_DIR "/src/shell/testdata");
  if (!page) return Fail(page.error().text.c_str());
  auto ui = shell::Shell::Create(shell::WindowConfig{}, shell::Mode::kWindow, std::move(*page));
  if (!ui) return Fail("no window could be opened");
  shell::Runtime& runtime = ui->GetRuntime();

  std::mutex mu;
  std::condition_variable finished;
  bool hookRan = false, done = false, timedOut = false;
  json echoArgs, report;

  ui->SetStartHook([&](shell::Runtime&) { hookRan = true; });
  ui->Bind("Echo", [&](const json& args) {
    {
      std::lock_guard lock(mu);
      echoArgs = args;
    }
    runtime.Emit("echoed", {{"args", args}});
    return args;
  });
  ui->Bind("Report", [&](const json& args) {
    std::lock_guard lock(mu);
    report = args.at(0);
    return json();
  });
  ui->Bind("Close", [&](const json&) {
    runtime.Close();
    return json();
  });

  // Only a guard against a page that never calls back.
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!finished.wait_for(lock, std::chrono::minutes(2), [&] { return done; })) {
      timedOut = true;
      lock.unlock();
      runtime.Close();
    }
  });
  ui->Run();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  finished.notify_all();
  watchdog.join();

  std::lock_guard lock(mu);
  std::printf("echo arguments: %s\npage report: %s\n", echoArgs.dump().c_str(),
              report.dump().c_str());
  if (timedOut) return Fail("the page did not close the window");
  if (!hookRan) return Fail("the start hook did not run");
  const json expected = json::array({"hello from the page", 42});
  if (echoArgs != expected) return Fail("Echo did not receive the page's arguments");
  if (report.value("result", json()) != expected) return Fail("the page did not get Echo's result");
  if (report.value("payload", json()) != json{{"args", expected}}) {
    return Fail("the page did not get the event");
  }
  if (report.value("unknownError", std::string()).find("NoSuchOperation") == std::string::npos) {
    return Fail("an unknown operation did not reject the page's promise");
  }
  if (report.value("stayed", false) != true) return Fail("the page could leave the bridge's origin");
  std::printf("PASS\n");
  return 0;
}
