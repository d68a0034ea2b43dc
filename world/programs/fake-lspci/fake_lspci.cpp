// Prints what `lspci -mm` prints on a chosen machine.
//
//   HRM_FAKE_LSPCI       a listing name below, or the path of a file whose
//                        content is printed as is; unset: "gaming"
//   HRM_FAKE_LSPCI_EXIT  exit status after printing (default 0)
//   HRM_FAKE_LSPCI_HOLD  a path: while a file is there, the listing waits
//                        (ten minutes at most), as a slow bus scan would
//
// Any other argument list than "-mm" is refused like a usage error, so a
// caller that asks for another format notices.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

const char* kChipset =
    "00:00.0 \"Host bridge\" \"Intel Corporation\" \"8th Gen Core Processor Host Bridge/DRAM Registers\" -r07 "
    "\"Dell\" \"Device 0869\"\n"
    "00:14.0 \"USB controller\" \"Intel Corporation\" \"Cannon Lake PCH USB 3.1 xHCI Host Controller\" -r10 -p30 "
    "\"Dell\" \"Device 0869\"\n";

std::string listing(const std::string& name) {
  static const std::map<std::string, std::string> listings = {
      {"gaming",
       std::string(kChipset) +
           "00:02.0 \"VGA compatible controller\" \"Intel Corporation\" \"UHD Graphics 630 (Desktop)\" \"Dell\" "
           "\"Device 0869\"\n"
           "01:00.0 \"VGA compatible controller\" \"NVIDIA Corporation\" \"GA104 [GeForce RTX 3070]\" -ra1 "
           "\"Micro-Star International Co., Ltd. [MSI]\" \"Device 3901\"\n"
           "01:00.1 \"Audio device\" \"NVIDIA Corporation\" \"GA104 High Definition Audio Controller\" -ra1 "
           "\"Micro-Star International Co., Ltd. [MSI]\" \"Device 3901\"\n"},
      {"rig",
       // The demo's machine: integrated graphics, an NVIDIA and an AMD card.
       std::string(kChipset) +
           "00:02.0 \"VGA compatible controller\" \"Intel Corporation\" \"UHD Graphics 630 (Desktop)\" \"Dell\" "
           "\"Device 0869\"\n"
           "01:00.0 \"VGA compatible controller\" \"NVIDIA Corporation\" \"GA104 [GeForce RTX 3070]\" -ra1 "
           "\"Micro-Star International Co., Ltd. [MSI]\" \"Device 3901\"\n"
           "03:00.0 \"VGA compatible controller\" \"Advanced Micro Devices, Inc. [AMD/ATI]\" \"Ellesmere [Radeon RX "
           "470/480/570/570X/580/580X/590]\" -re7 \"Sapphire Technology Limited\" \"Nitro+ Radeon RX 580 4GB\"\n"},
      {"latin1",
       // A driver database in Latin-1: the card's name is not UTF-8.
       std::string(kChipset) +
           "01:00.0 \"VGA compatible controller\" \"NVIDIA Corporation\" \"GA104 [GeForce RTX 3070] \xC9" "dition\" "
           "-ra1 \"Micro-Star International Co., Ltd. [MSI]\" \"Device 3901\"\n"},
      {"nvidia",
       std::string(kChipset) +
           "01:00.0 \"VGA compatible controller\" \"NVIDIA Corporation\" \"GA104 [GeForce RTX 3070]\" -ra1 "
           "\"Micro-Star International Co., Ltd. [MSI]\" \"Device 3901\"\n"},
      {"amd",
       std::string(kChipset) +
           "03:00.0 \"VGA compatible controller\" \"Advanced Micro Devices, Inc. [AMD/ATI]\" \"Ellesmere [Radeon RX "
           "470/480/570/570X/580/580X/590]\" -re7 \"Sapphire Technology Limited\" \"Nitro+ Radeon RX 580 4GB\"\n"
           "03:00.1 \"Audio device\" \"Advanced Micro Devices, Inc. [AMD/ATI]\" \"Ellesmere HDMI Audio [Radeon RX "
           "470/480 / 570/580/590]\" \"Sapphire Technology Limited\" \"Device aaf0\"\n"},
      {"intel",
       std::string(kChipset) +
           "00:02.0 \"VGA compatible controller\" \"Intel Corporation\" \"UHD Graphics 620\" -r07 \"Lenovo\" "
           "\"Device 224b\"\n"},
      {"server",
       std::string(kChipset) +
           "03:00.0 \"VGA compatible controller\" \"Matrox Electronics Systems Ltd.\" \"Integrated Matrox G200eW3 "
           "Graphics Controller\" -r04 \"Dell\" \"Device 0869\"\n"},
      {"virtualbox",
       "00:00.0 \"Host bridge\" \"Intel Corporation\" \"440FX - 82441FX PMC [Natoma]\" -r02 \"\" \"\"\n"
       "00:02.0 \"VGA compatible controller\" \"InnoTek Systemberatung GmbH\" \"VirtualBox Graphics Adapter\" \"\" "
       "\"\"\n"},
      {"compute",
       // A data-centre card is a "3D controller"; a quote inside a name stays.
       std::string(kChipset) +
           "3b:00.0 \"3D controller\" \"NVIDIA Corporation\" \"GV100GL [Tesla V100 PCIe 16GB]\" -ra1 \"NVIDIA "
           "Corporation\" \"Device 1214\"\n"
           "5e:00.0 \"Display controller\" \"Advanced Micro Devices, Inc. [AMD/ATI]\" \"Vega 10 \"XT\" [Radeon Pro "
           "WX 9100]\" \"\" \"\"\n"},
      {"none", std::string(kChipset)},
      {"empty", ""},
  };
  auto it = listings.find(name);
  if (it != listings.end()) return it->second;
  std::ifstream in(name, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fake lspci: no listing or file named %s\n", name.c_str());
    std::exit(3);
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "-mm") != 0) {
    std::fprintf(stderr, "fake lspci: only -mm is supported\n");
    return 2;
  }
  const char* chosen = std::getenv("HRM_FAKE_LSPCI");
  std::string text = listing(chosen && *chosen ? chosen : "gaming");
  if (const char* hold = std::getenv("HRM_FAKE_LSPCI_HOLD"); hold && *hold) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    std::error_code ec;
    while (std::filesystem::exists(hold, ec) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  const char* exit = std::getenv("HRM_FAKE_LSPCI_EXIT");
  return exit ? std::atoi(exit) : 0;
}
