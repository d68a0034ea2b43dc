// Prints what `wmic path win32_VideoController get name` prints into a pipe
// on a chosen machine: a "Name" header, then one adapter a line, padded with
// spaces to the longest name and ending in "\r\r\n", then an empty line.
//
//   HRM_FAKE_WMIC       a listing name below, or the path of a file whose
//                       content is printed as is; unset: "gaming"
//   HRM_FAKE_WMIC_EXIT  exit status after printing (default 0)
//
// Any other argument list is refused like a usage error.

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string table(const std::vector<std::string>& names) {
  std::size_t width = 4;
  for (const auto& n : names) width = std::max(width, n.size());
  auto line = [&](const std::string& text) { return text + std::string(width + 2 - text.size(), ' ') + "\r\r\n"; };
  std::string out = line("Name");
  for (const auto& n : names) out += line(n);
  return out + "\r\r\n";
}

std::string listing(const std::string& name) {
  static const std::map<std::string, std::vector<std::string>> listings = {
      {"gaming", {"Intel(R) UHD Graphics 630", "NVIDIA GeForce RTX 3070"}},
      {"rig", {"Intel(R) UHD Graphics 630", "NVIDIA GeForce RTX 3070", "Radeon RX 580 Series"}},
      {"nvidia", {"NVIDIA GeForce RTX 3070"}},
      {"amd", {"Radeon RX 580 Series"}},
      {"server", {"Matrox G200eW3 (Nuvoton) WPCM450"}},
      {"none", {}},
  };
  if (name == "empty") return "";
  auto it = listings.find(name);
  if (it != listings.end()) return table(it->second);
  std::ifstream in(name, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fake wmic: no listing or file named %s\n", name.c_str());
    std::exit(3);
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  const char* expected[] = {"path", "win32_VideoController", "get", "name"};
  bool usage = argc == 5;
  for (int i = 1; usage && i < argc; ++i) usage = std::strcmp(argv[i], expected[i - 1]) == 0;
  if (!usage) {
    std::fprintf(stderr, "fake wmic: only \"path win32_VideoController get name\" is supported\n");
    return 2;
  }
  const char* chosen = std::getenv("HRM_FAKE_WMIC");
  std::string text = listing(chosen && *chosen ? chosen : "gaming");
  // The line ends are written as they are, not widened by the C runtime.
  _setmode(_fileno(stdout), _O_BINARY);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  const char* exit = std::getenv("HRM_FAKE_WMIC_EXIT");
  return exit ? std::atoi(exit) : 0;
}
