// hrm-world: runs the simulated outside world until interrupted.
//
//   hrm-world [--port N] [--data DIR] [--program-data DIR] [--seed FILE.json]
//
// Prints "world listening on http://127.0.0.1:PORT" once it serves. With
// --program-data it writes "endpoints.json" there, pointing the program at
// the world.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "world.h"

int main(int argc, char** argv) {
  world::Options options;
  std::string programData;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--port") options.port = std::stoi(value);
    else if (flag == "--data") options.dataDir = value;
    else if (flag == "--program-data") programData = value;
    else if (flag == "--seed") {
      std::ifstream in(value);
      options.seed = nlohmann::json::parse(in);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  world::World w(options);
  w.Start();
  if (!programData.empty()) w.WriteEndpointsFile(programData);
  std::printf("world listening on %s\n", w.BaseUrl().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  w.Stop();
  return 0;
}
