// Lays out the part of /sys the program reads for adapter sensors, for
// tests and the demo, which point HRM_SYSFS_ROOT at it.
//
//   fake-sysfs ROOT LAYOUT [TEMPERATURE]
//
// Layouts:
//   rx580    one AMD card at 0000:03:00.0 (the fake lspci's "rig" machine)
//            with temperature, fan (pwm) and power files, and the Intel
//            adapter at 0000:00:02.0 with no sensors, as on a real machine
//   garbage  the same AMD card whose files hold no readable figures
//   empty    a drm class with no cards
// TEMPERATURE (°C, default 61) is written in millidegrees to temp1_input;
// a test changes the heat later by rewriting that file, whose path the
// program prints.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

fs::path card(const fs::path& root, const std::string& name, const std::string& slot, const std::string& vendor,
              const std::string& driver, bool sensors) {
  fs::path device = root / "class/drm" / name / "device";
  fs::create_directories(device);
  write(device / "vendor", vendor + "\n");
  write(device / "uevent", "DRIVER=" + driver + "\nPCI_CLASS=30000\nPCI_SLOT_NAME=" + slot + "\n");
  fs::create_directories(root / "class/drm" / (name + "-DP-1"));
  if (!sensors) return {};
  fs::path hwmon = device / "hwmon/hwmon2";
  fs::create_directories(hwmon);
  write(hwmon / "name", driver + "\n");
  return hwmon;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: fake-sysfs ROOT rx580|garbage|empty [TEMPERATURE]\n");
    return 2;
  }
  const fs::path root = argv[1];
  const std::string layout = argv[2];
  const double celsius = argc == 4 ? std::atof(argv[3]) : 61;
  fs::remove_all(root / "class/drm");
  fs::create_directories(root / "class/drm");
  if (layout == "empty") return 0;
  if (layout != "rx580" && layout != "garbage") {
    std::fprintf(stderr, "fake-sysfs: unknown layout %s\n", layout.c_str());
    return 2;
  }
  card(root, "card0", "0000:00:02.0", "0x8086", "i915", false);
  fs::path hwmon = card(root, "card1", "0000:03:00.0", "0x1002", "amdgpu", true);
  if (layout == "rx580") {
    write(hwmon / "temp1_input", std::to_string(static_cast<long>(celsius * 1000)) + "\n");
    write(hwmon / "pwm1", "102\n");
    write(hwmon / "pwm1_max", "255\n");
    write(hwmon / "fan1_input", "1450\n");
    write(hwmon / "power1_average", "95000000\n");
  } else {
    write(hwmon / "temp1_input", "N/A\n");
    write(hwmon / "pwm1", "fast\n");
    write(hwmon / "fan1_input", "\n");
    write(hwmon / "power1_average", "-1\n");
  }
  std::printf("%s\n", (hwmon / "temp1_input").c_str());
  return 0;
}
