/*
 * Checks both sensor sources against small inputs with known results. The hwmon tests build a
 * throwaway sysfs tree on disk and read it through ReadHwmon; the nvidia-smi tests pass text
 * straight to ParseNvidiaSmi. Table cases pair one input with the figures expected from it, where
 * an empty optional means the figure must be absent. Each failure message in the tables' figure
 * checks names its case.
 */
#include "telemetry/sensors.h"
#include "platform/test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace telemetry {
namespace {

namespace fs = std::filesystem;

// Owns a temporary directory laid out like the parts of sysfs that ReadHwmon visits. The tree is
// removed with the object, so the readings must be taken while it is alive.
class SysfsTree {
 public:
  SysfsTree() {
    root_ = platform::testing::MakeTempDir("hrm-sysfs-");
  }
  ~SysfsTree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // A card with the given hwmon files ("temp1_input" -> "65000\n").
  void Card(const std::string& card, const std::string& slot, const std::string& vendor,
            const std::map<std::string, std::string>& files) {
    fs::path device = root_ / "class/drm" / card / "device";
    // Creating the hwmon folder also creates its parents, including the device folder that vendor
    // and uevent are written to. The device is a real directory here, so the slot can come only
    // from uevent.
    fs::create_directories(device / "hwmon/hwmon3");
    write(device / "vendor", vendor + "\n");
    write(device / "uevent", "DRIVER=amdgpu\nPCI_CLASS=30000\nPCI_SLOT_NAME=" + slot + "\n");
    for (const auto& [name, text] : files) write(device / "hwmon/hwmon3" / name, text);
  }
  const fs::path& Root() const { return root_; }

 private:
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // anything reads it.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  fs::path root_;
};

TEST(Hwmon, ReadsEachFigureOrLeavesItOut) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::optional<double> temperature, fanPercent, fanRpm, power;
  };
  // The working card gives 65000 / 1000 = 65 degrees, 102 of 255 = 40 percent and 121000000 / 1e6
  // = 121 watts; its fan1_input is ignored because the percentage was found. In the range case 300
  // of 255 is over 100 percent, and with no fan1_input to fall back on both fan figures stay
  // absent.
  const Case cases[] = {
      {"a working card",
       {{"temp1_input", "65000\n"}, {"pwm1", "102\n"}, {"pwm1_max", "255\n"}, {"fan1_input", "1450\n"},
        {"power1_average", "121000000\n"}},
       65.0, 40.0, std::nullopt, 121.0},
      {"no pwm: the fan's speed", {{"temp1_input", "48500"}, {"fan1_input", "1450\n"}}, 48.5, std::nullopt, 1450.0,
       std::nullopt},
      {"pwm without a maximum counts to 255", {{"pwm1", "255\n"}}, std::nullopt, 100.0, std::nullopt, std::nullopt},
      {"newer kernels say power1_input", {{"power1_input", "95500000\n"}}, std::nullopt, std::nullopt, std::nullopt,
       95.5},
      {"garbage", {{"temp1_input", "hot\n"}, {"pwm1", "-1x"}, {"fan1_input", ""}, {"power1_average", "12 W"}},
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"out of any adapter's range",
       {{"temp1_input", "512000\n"}, {"pwm1", "300\n"}, {"pwm1_max", "255\n"}, {"power1_average", "-5\n"}},
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"a file far too long for an attribute", {{"temp1_input", std::string(100, '6')}}, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"no files at all", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh tree for each case, so files of an earlier case cannot supply a figure that should
    // be absent.
    SysfsTree tree;
    tree.Card("card0", "0000:03:00.0", "0x1002", c.files);
    auto readings = ReadHwmon(tree.Root());
    // One reading is expected even for the case without files, since the hwmon folder alone makes
    // the card count. The assertion also guards the readings[0] below.
    ASSERT_EQ(readings.size(), 1u) << c.what;
    const auto& r = readings[0];
    EXPECT_EQ(r.vendor, "AMD") << c.what;
    EXPECT_EQ(r.pciSlot, "0000:03:00.0") << c.what;
    EXPECT_EQ(r.temperatureC, c.temperature) << c.what;
    EXPECT_EQ(r.fanPercent, c.fanPercent) << c.what;
    EXPECT_EQ(r.fanRpm, c.fanRpm) << c.what;
    EXPECT_EQ(r.powerW, c.power) << c.what;
  }
}

TEST(Hwmon, ListsCardsInSlotOrderAndSkipsConnectorsAndCardsWithoutSensors) {
  SysfsTree tree;
  // The card numbers run against the slots, and the slot has an upper-case digit: sorting by card
  // name or leaving the case alone would fail the checks below.
  tree.Card("card1", "0000:0A:00.0", "0x1002", {{"temp1_input", "70000"}});
  tree.Card("card0", "0000:03:00.0", "0x8086", {{"temp1_input", "40000"}});
  // The connector and the render node do have hwmon folders, so only their names can exclude them;
  // card2 has a valid name and is left out for want of sensors.
  fs::create_directories(tree.Root() / "class/drm/card0-DP-1/device/hwmon/hwmon9");
  fs::create_directories(tree.Root() / "class/drm/card2/device");  // no hwmon
  fs::create_directories(tree.Root() / "class/drm/renderD128/device/hwmon/hwmon1");
  auto readings = ReadHwmon(tree.Root());
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[0].pciSlot, "0000:03:00.0");
  EXPECT_EQ(readings[0].vendor, "INTEL");
  EXPECT_EQ(readings[1].pciSlot, "0000:0a:00.0");
  EXPECT_EQ(readings[1].temperatureC, 70.0);
}

TEST(Hwmon, AMissingTreeReadsAsNoCards) {
  EXPECT_TRUE(ReadHwmon("/nonexistent/hrm-sysfs").empty());
}

TEST(NvidiaSmi, ReadsLinesOfTheQueriedShape) {
  struct Case {
    const char* line;
    // False means the line must give no reading; the fields after it are then not compared.
    bool read;
    std::string slot, name;
    std::optional<double> temperature, fan, power;
  };
  // The accepted lines cover a trailing carriage return, unavailable figures, a comma in the name
  // and values out of range, which cost the figure but not the line. The rejected ones fail on the
  // field count, the index or the slot form: "01:00.0" has no domain.
  const Case cases[] = {
      {"0, 00000000:01:00.0, NVIDIA GeForce RTX 3070, 65, 40, 120.50", true, "0000:01:00.0",
       "NVIDIA GeForce RTX 3070", 65.0, 40.0, 120.5},
      {"1, 00000000:0B:00.0, NVIDIA GeForce GTX 1070, 71, [N/A], [Not Supported]\r", true, "0000:0b:00.0",
       "NVIDIA GeForce GTX 1070", 71.0, std::nullopt, std::nullopt},
      // A comma inside the name stays in it.
      {"2, 00000000:0C:00.0, Tesla V100-PCIE-16GB, Rev. 2, 40, [N/A], 38.12", true, "0000:0c:00.0",
       "Tesla V100-PCIE-16GB, Rev. 2", 40.0, std::nullopt, 38.12},
      {"3, 00000000:0D:00.0, GPU, 999, 140, 99999", true, "0000:0d:00.0", "GPU", std::nullopt, std::nullopt,
       std::nullopt},
      {"index, pci.bus_id, name, temperature.gpu, fan.speed [%], power.draw [W]", false, "", "", {}, {}, {}},
      {"NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.", false, "", "", {}, {}, {}},
      {"0, 00000000:01:00.0, NVIDIA GeForce RTX 3070, 65", false, "", "", {}, {}, {}},
      {"x, 00000000:01:00.0, NVIDIA GeForce RTX 3070, 65, 40, 120.50", false, "", "", {}, {}, {}},
      {"0, 01:00.0, NVIDIA GeForce RTX 3070, 65, 40, 120.50", false, "", "", {}, {}, {}},
      {"", false, "", "", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto readings = ParseNvidiaSmi(c.line);
    ASSERT_EQ(readings.size(), c.read ? 1u : 0u) << c.line;
    // No reading exists for a rejected line, so indexing below would be out of bounds.
    if (!c.read) continue;
    EXPECT_EQ(readings[0].vendor, "NVIDIA");
    EXPECT_EQ(readings[0].pciSlot, c.slot) << c.line;
    EXPECT_EQ(readings[0].name, c.name) << c.line;
    EXPECT_EQ(readings[0].temperatureC, c.temperature) << c.line;
    EXPECT_EQ(readings[0].fanPercent, c.fan) << c.line;
    EXPECT_EQ(readings[0].powerW, c.power) << c.line;
  }
}

// The input lists slot 02 before slot 01 with an unreadable line between them, so this shows that
// a bad line does not end the parsing and that the result is sorted.
TEST(NvidiaSmi, SeveralAdaptersComeInSlotOrder) {
  auto readings = ParseNvidiaSmi(
      "1, 00000000:02:00.0, NVIDIA GeForce GTX 1070, 60, 35, 150.00\n"
      "garbage\n"
      "0, 00000000:01:00.0, NVIDIA GeForce RTX 3070, 65, 40, 120.50\n");
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[0].name, "NVIDIA GeForce RTX 3070");
  EXPECT_EQ(readings[1].name, "NVIDIA GeForce GTX 1070");
}

}  // namespace
}  // namespace telemetry
