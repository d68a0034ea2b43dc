/*
 * Checks the classification by name on fixed strings, then the detection itself with a fake lspci
 * placed on PATH. Both the table and the detected list are kept for the whole process, and the
 * table is first built before main runs. Tests therefore set the environment first, then call
 * ResetGPUDetectionForTest, and only then ask for adapters.
 */
#include "util/gpus.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace util {
namespace {

struct Case {
  const char* name;
  GPUType type;
};

TEST(GPUs, TableClassifiesByFirstMatchingRow) {
  ::unsetenv("HRM_VIRTUALBOX");
  // The table built at start-up may have seen HRM_VIRTUALBOX set, so it is dropped after the
  // variable is removed.
  ResetGPUDetectionForTest();
  // "Radeon RX 580 Series" depends on the Radeon row, as it lacks the word AMD. "NVIDIA with Intel
  // inside" fits two rows and takes the earlier one. The lower-case name fits none, because case
  // counts.
  const Case cases[] = {
      {"NVIDIA GeForce RTX 3070", GPUTypeNVIDIA},
      {"NVIDIA Corporation GA104 [GeForce RTX 3070]", GPUTypeNVIDIA},
      {"AMD Radeon RX 580", GPUTypeAMD},
      {"Radeon RX 580 Series", GPUTypeAMD},
      {"Advanced Micro Devices, Inc. [AMD/ATI] Ellesmere [Radeon RX 470/480/570/570X/580/580X/590]", GPUTypeAMD},
      {"Intel(R) UHD Graphics 630", GPUTypeIntel},
      {"Intel Corporation UHD Graphics 620", GPUTypeIntel},
      {"NVIDIA with Intel inside", GPUTypeNVIDIA},
      {"nvidia geforce gtx 1070", GPUTypeOther},
      {"Microsoft Basic Display Adapter", GPUTypeOther},
      {"VirtualBox Graphics Adapter", GPUTypeOther},
      {"\tNVIDIA GeForce GTX 1060", GPUTypeNVIDIA},
      {"Names", GPUTypeOther},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.name);
  auto gpus = GetGPUsFromStrings(names);
  ASSERT_EQ(gpus.size(), std::size(cases));
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    EXPECT_EQ(gpus[i].OSName, cases[i].name);
    EXPECT_EQ(gpus[i].Type, cases[i].type) << cases[i].name;
  }
}

TEST(GPUs, VeryLongNamesAreClassifiedWithoutExhaustingTheStack) {
  ::unsetenv("HRM_VIRTUALBOX");
  ResetGPUDetectionForTest();
  const std::string padding(200000, 'x');
  // The word stands at the far end, nowhere, and at both ends. The last name begins with Intel yet
  // is NVIDIA: the order of the table decides, not the position in the name.
  auto gpus = GetGPUsFromStrings({padding + "Radeon", padding, "Intel" + padding + "NVIDIA"});
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0].Type, GPUTypeAMD);
  EXPECT_EQ(gpus[1].Type, GPUTypeOther);
  EXPECT_EQ(gpus[2].Type, GPUTypeNVIDIA);
}

TEST(GPUs, VirtualBoxRowOnlyForExactlyOne) {
  // The value is compared as a whole with "1", so spaces, a leading zero or an empty but set
  // variable do not add the row.
  for (const char* value : {"true", "01", "1 ", " 1", ""}) {
    ::setenv("HRM_VIRTUALBOX", value, 1);
    ResetGPUDetectionForTest();
    EXPECT_EQ(GetGPUsFromStrings({"VirtualBox Graphics Adapter"})[0].Type, GPUTypeOther) << value;
    EXPECT_EQ(KnownGPUs().size(), 4u);
  }
  ::setenv("HRM_VIRTUALBOX", "1", 1);
  ResetGPUDetectionForTest();
  EXPECT_EQ(GetGPUsFromStrings({"VirtualBox Graphics Adapter"})[0].Type, GPUTypeIntel);
  ASSERT_EQ(KnownGPUs().size(), 5u);
  // The extra row is appended, so it has index 4 and the four vendor rows are tried before it.
  EXPECT_EQ(KnownGPUs()[4].RegExPattern, ".*VirtualBox.*");
  // The table is fixed once built.
  ::unsetenv("HRM_VIRTUALBOX");
  EXPECT_EQ(KnownGPUs().size(), 5u);
}

// Gives each test an empty cache and a known PATH. The cache is cleared in SetUp, so what a test
// leaves behind does not reach the next one in this fixture.
class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    // PATH is copied because later setenv calls may invalidate the pointer from getenv. The null
    // check is needed as a string must not be built from a null pointer.
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::unsetenv("HRM_VIRTUALBOX");
    ResetGPUDetectionForTest();
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("HRM_FAKE_LSPCI");
  }
  // Puts the fake's directory before the old PATH, so its lspci is found ahead of an installed
  // one. It has to run before the first GetGPUs of a test, since afterwards the cache answers.
  void useFakeLspci(const char* listing) {
    std::string dir = std::string(HRM_BINARY_DIR) + "/world/programs/fake-lspci";
    ASSERT_TRUE(std::filesystem::exists(dir + "/lspci")) << "fake lspci not built";
    ::setenv("PATH", (dir + ":" + oldPath_).c_str(), 1);
    ::setenv("HRM_FAKE_LSPCI", listing, 1);
  }
  std::string oldPath_;
};

TEST_F(Listing, DisplayDevicesOfLspciAreClassified) {
  useFakeLspci("gaming");
  auto gpus = GetGPUs();
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].OSName, "Intel Corporation UHD Graphics 630 (Desktop)");
  EXPECT_EQ(gpus[0].Type, GPUTypeIntel);
  EXPECT_EQ(gpus[1].OSName, "NVIDIA Corporation GA104 [GeForce RTX 3070]");
  EXPECT_EQ(gpus[1].Type, GPUTypeNVIDIA);
}

TEST_F(Listing, QuotesInsideNamesAndOtherDisplayClasses) {
  useFakeLspci("compute");
  auto gpus = GetGPUs();
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].OSName, "NVIDIA Corporation GV100GL [Tesla V100 PCIe 16GB]");
  // The quotes around XT belong to the device name and must survive the splitting of a line into
  // quoted fields.
  EXPECT_EQ(gpus[1].OSName, "Advanced Micro Devices, Inc. [AMD/ATI] Vega 10 \"XT\" [Radeon Pro WX 9100]");
  EXPECT_EQ(gpus[1].Type, GPUTypeAMD);
}

TEST_F(Listing, ListingFromAFileWithCarriageReturns) {
  auto file = std::filesystem::temp_directory_path() / ("lspci-" + std::to_string(::getpid()) + ".txt");
  // Four lines give two adapters: the broken line and the audio device are left out, while a
  // display device whose class is only a number counts. Each name is vendor, space, device,
  // without the carriage return.
  std::ofstream(file) << "00:02.0 \"VGA compatible controller\" \"Matrox Electronics Systems Ltd.\" \"G200eR2\" -r01 "
                         "\"\" \"\"\r\n0a:00.0 \"Class 0380\" \"Vendor 1234\" \"Device 5678\"\r\n"
                         "broken line\n00:1f.3 \"Audio device\" \"Intel Corporation\" \"Cannon Lake PCH cAVS\"\n";
  useFakeLspci(file.c_str());
  auto gpus = GetGPUs();
  // Removed before the assertions, since a failed ASSERT leaves the test at once and would leave
  // the file behind.
  std::filesystem::remove(file);
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].OSName, "Matrox Electronics Systems Ltd. G200eR2");
  EXPECT_EQ(gpus[0].Type, GPUTypeOther);
  EXPECT_EQ(gpus[1].OSName, "Vendor 1234 Device 5678");
}

// The fake prints its listing and then exits with status 1; the adapter it printed is still used.
TEST_F(Listing, FailingListingStillCounts) {
  useFakeLspci("amd");
  ::setenv("HRM_FAKE_LSPCI_EXIT", "1", 1);
  auto gpus = GetGPUs();
  ::unsetenv("HRM_FAKE_LSPCI_EXIT");
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].Type, GPUTypeAMD);
}

TEST_F(Listing, MissingLspciGivesEmptyListAndTheCacheKeepsIt) {
  auto empty = std::filesystem::temp_directory_path() / ("no-lspci-" + std::to_string(::getpid()));
  // PATH becomes a single empty directory, so no lspci can be found, not even an installed one.
  std::filesystem::create_directories(empty);
  ::setenv("PATH", empty.c_str(), 1);
  EXPECT_TRUE(GetGPUs().empty());
  // Found nothing, yet the next call does not look again.
  useFakeLspci("nvidia");
  EXPECT_TRUE(GetGPUs().empty());
  std::filesystem::remove(empty);
}

TEST_F(Listing, SecondCallUsesTheCache) {
  useFakeLspci("nvidia");
  auto first = GetGPUs();
  ASSERT_EQ(first.size(), 1u);
  ::setenv("HRM_FAKE_LSPCI", "amd", 1);
  // The fake would now report an AMD adapter, so the unchanged name shows that the list came from
  // the cache.
  auto second = GetGPUs();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].OSName, first[0].OSName);
}

}  // namespace
}  // namespace util
