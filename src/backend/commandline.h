#pragma once

// The program's command line. Every option is for this run only; the
// settings keep what the user chose in the page.

#include <optional>
#include <span>
#include <string>

#include "util/result.h"

namespace backend {

struct CommandLine {
  // --metrics[=HOST:PORT]: serve metrics for this run, at the stored address
  // (empty) or the one given.
  std::optional<std::string> metrics;
  // --port=PORT: in web mode, the page on this port of 127.0.0.1 (over the
  // "pagePort" setting).
  std::optional<int> port;
  // --demo: a demo run (its own data folder, fake adapters): the instance
  // lock is that folder's, not the user's.
  bool demo = false;
  bool help = false;
};

// The arguments after the program's name.
util::Result<CommandLine> ParseCommandLine(std::span<const char* const> args);

// What --help prints.
std::string Usage();

}  // namespace backend
