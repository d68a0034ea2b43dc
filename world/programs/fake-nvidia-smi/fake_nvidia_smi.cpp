// Prints what `nvidia-smi --query-gpu=index,pci.bus_id,name,temperature.gpu,
// fan.speed,power.draw --format=csv,noheader,nounits` prints on a chosen
// machine.
//
//   HRM_FAKE_NVIDIA_SMI       a listing name below, or the path of a file
//                             whose content is printed as is (read on every
//                             run, so a test can change the heat while the
//                             program runs); unset: "rtx3070"
//   HRM_FAKE_NVIDIA_SMI_TEMP  the temperature of every adapter of a named
//                             listing, in °C
//
// Listings: "rtx3070" (the adapter of the fake lspci's "gaming" machine),
// "two" (two adapters), "unsupported" (no fan or power figures), "garbage"
// (lines of no use) and "nodriver" (the driver is not loaded: a message and
// exit status 9, as the real tool does).
//
// Any other argument list is refused like a usage error.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string temperature(const char* fallback) {
  const char* t = std::getenv("HRM_FAKE_NVIDIA_SMI_TEMP");
  return t && *t ? t : fallback;
}

int print(const std::string& text, int status) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 ||
      std::strcmp(argv[1], "--query-gpu=index,pci.bus_id,name,temperature.gpu,fan.speed,power.draw") != 0 ||
      std::strcmp(argv[2], "--format=csv,noheader,nounits") != 0) {
    std::fprintf(stderr, "fake nvidia-smi: only the sensor query is supported\n");
    return 2;
  }
  const char* chosen = std::getenv("HRM_FAKE_NVIDIA_SMI");
  std::string name = chosen && *chosen ? chosen : "rtx3070";
  if (name == "rtx3070") {
    return print("0, 00000000:01:00.0, NVIDIA GeForce RTX 3070, " + temperature("64") + ", 41, 172.35\n", 0);
  }
  if (name == "two") {
    return print("0, 00000000:01:00.0, NVIDIA GeForce RTX 3070, " + temperature("64") +
                     ", 41, 172.35\n"
                     "1, 00000000:02:00.0, NVIDIA GeForce GTX 1070, " +
                     temperature("58") + ", 35, 121.02\n",
                 0);
  }
  if (name == "unsupported") {
    return print("0, 00000000:01:00.0, NVIDIA GeForce RTX 3070, " + temperature("64") +
                     ", [N/A], [Not Supported]\n",
                 0);
  }
  if (name == "garbage") return print("\x01\x02 ,,,, ;; 0, zz:yy, ,\nNo devices were found\n", 0);
  if (name == "nodriver") {
    return print(
        "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver. Make sure that the latest "
        "NVIDIA driver is installed and running.\n",
        9);
  }
  std::ifstream in(name, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fake nvidia-smi: no listing or file named %s\n", name.c_str());
    return 3;
  }
  std::ostringstream out;
  out << in.rdbuf();
  return print(out.str(), 0);
}
