// Serves the test page (in web mode when started without a display) until SIGINT, SIGTERM or a "Close" call;
// logs to the file named by its first argument and keeps the page's address
// in the file named by the second, when given. Driven by web_mode_test.

#include <fcntl.h>

#include <cstdio>

#include "logging/log.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  using nlohmann::json;
  if (argc != 2 && argc != 3) return 2;
  const int fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 2;
  logging::SetLogLevel(3);
  logging::SetLogFile(fd);
  auto page = shell::ReadPageFolder(HRM_SOURCE_DIR "/src/shell/testdata");
  if (!page) return 2;
  shell::WindowConfig config;
  if (argc == 3) config.addressFile = argv[2];
  auto ui = shell::Shell::Create(config, shell::Mode::kAuto, std::move(*page));
  if (!ui) return 3;
  ui->SetStartHook([](shell::Runtime&) { logging::Infof("start hook ran"); });
  ui->Bind("Echo", [](const json& args) { return args; });
  ui->Bind("Close", [&](const json&) {
    ui->GetRuntime().Close();
    return json();
  });
  ui->Run();
  std::printf("run returned\n");
  std::fflush(stdout);
  logging::CloseLogFile();
  return 0;
}
