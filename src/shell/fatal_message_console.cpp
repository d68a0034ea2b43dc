#include <cstdio>

#include "shell/shell.h"

namespace shell {

// Without the window there is no dialog to show: standard error is what a
// console, a service log or a terminal shows.
void ShowFatalMessage(const std::string& text) {
  std::fprintf(stderr, "Tessle Hearth Miner cannot go on: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace shell
