#include "miners/tesshashminer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "miners/adapter_testing.h"
#include "miners/adapters.h"

namespace miners {
namespace {

using adaptertest::AdapterRunner;
using adaptertest::CopyThrough;
using adaptertest::Feed;
using adaptertest::ReadFile;

const BinaryArguments kPool{"stratum+tcp://127.0.0.1:3333", "TSLaddr", "secret", false};
// An element runs up to the next comment line, so the template's blank line goes with it and the
// replacement has to bring its own.
const std::string kGeneratedConnection =
    "<Connection Url = \"stratum+tcp://127.0.0.1:3333\"\n\tUsername = \"TSLaddr\"\n\tPassword = \"secret\"\n"
    "\tAlgorithm = \"Tesshash\">\n\n";
// The data file's path is the one part that varies: the writer tests pass a made-up path, the run
// test the one inside the runner's data folder.
std::string generatedGlobal(const std::string& dataFile) {
  return "<Global Debug=\"false\" TesshashDataFileVerification=\"false\" TesshashDataFile=\"" + dataFile +
         "\">\n\n";
}

// Starts with "#", so it counts as a comment line: it closes a device list and also ends an
// element that is being skipped.
const std::string kRule = "#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#\n";

// An OpenCL list as the program writes it: platforms numbered from 1,
// devices naming them from 0. Device 0 is Intel's.
const std::string kOpenCLList =
    "# OpenCL platforms and devices\n"
    "#\n"
    "# Available platforms:\n"
    "# 1. Platform name: Intel(R) OpenCL HD Graphics\n"
    "# 2. Platform name: AMD Accelerated Parallel Processing\n"
    "#\n"
    "# Available devices:\n"
    "#    DeviceIndex: 0\n"
    "#    Name: Intel(R) UHD Graphics 630\n"
    "#    PCIeBusId: 00:02.0\n"
    "#    Platform index: 0\n"
    "#    DeviceIndex: 1\n"
    "#    Name: Radeon RX 580 Series\n"
    "#    PCIeBusId: 01:00.0\n"
    "#    Platform index: 1\n" +
    kRule;

// Has no platform section and no platform index, which leaves Platform empty on the parsed record.
// Its device 0 is another card than device 0 of the OpenCL list, so the two lists are parsed as
// separate blocks.
const std::string kCUDAList =
    "# CUDA devices\n"
    "# Available devices:\n"
    "#    DeviceIndex: 0\n"
    "#    Name: NVIDIA GeForce GTX 1070\n"
    "#    PCIeBusId: 03:00.0\n" +
    kRule;

TEST(TesshashMinerImpl, ArgumentsNameTheConfigurationFile) {
  AdapterRunner r(NewTesshashMinerImpl);
  EXPECT_EQ(r.Runner().Impl().ConstructCommandlineArgs(kPool),
            (std::vector<std::string>{"--conf", r.DataPath("tesshash-miner.conf")}));
}

TEST(ParseTesshashMinerDeviceCfg, ReadsEachDeviceWithItsPlatform) {
  auto devices = ParseTesshashMinerDeviceCfg(kOpenCLList);
  ASSERT_EQ(devices.size(), 2u);
  const auto& intel = devices.at(0);
  EXPECT_EQ(intel.DeviceIndex, 0);
  EXPECT_TRUE(intel.OpenCL);
  EXPECT_EQ(intel.Name, "Intel(R) UHD Graphics 630");
  EXPECT_EQ(intel.PCIeBus, "00:02.0");
  EXPECT_EQ(intel.Platform, "Intel(R) OpenCL HD Graphics");
  const auto& amd = devices.at(1);
  EXPECT_EQ(amd.DeviceIndex, 1);
  EXPECT_TRUE(amd.OpenCL);
  EXPECT_EQ(amd.Name, "Radeon RX 580 Series");
  EXPECT_EQ(amd.PCIeBus, "01:00.0");
  // Platform index 1 must lead to the entry listed as "2.". Used unshifted, the index would give
  // this card Intel's platform, and the writer would then drop its element.
  EXPECT_EQ(amd.Platform, "AMD Accelerated Parallel Processing");

  auto cuda = ParseTesshashMinerDeviceCfg(kCUDAList);
  ASSERT_EQ(cuda.size(), 1u);
  EXPECT_FALSE(cuda.at(0).OpenCL);
  EXPECT_EQ(cuda.at(0).Name, "NVIDIA GeForce GTX 1070");
  EXPECT_EQ(cuda.at(0).Platform, "");
}

TEST(ParseTesshashMinerDeviceCfg, OddListsStillGiveRecords) {
  // No devices: one empty record under 0.
  auto none = ParseTesshashMinerDeviceCfg("# OpenCL\n# Available devices:\n" + kRule);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none.at(0).Name, "");
  EXPECT_TRUE(none.at(0).OpenCL);

  auto odd = ParseTesshashMinerDeviceCfg(
      "# OpenCL\n"
      "# Available platforms:\n"
      "# 1. Platform name Intel\n"  // no ": ": passed over
      "# Available devices:\n"
      "#    DeviceIndex: x\n"         // not an integer: 0
      "#    Name: Radeon: RX 580: Series\n"
      "#    Platform index: 0\n" +
      kRule);
  ASSERT_EQ(odd.size(), 1u);
  // A name that holds ": " itself is cut there and keeps its first colon, so "Radeon: RX 580:
  // Series" reads as "Radeon:".
  EXPECT_EQ(odd.at(0).Name, "Radeon:");
  // The only platform line was passed over, so index 0 finds no entry and the name stays empty.
  EXPECT_EQ(odd.at(0).Platform, "");
}

// A template cut at the places where the writer changes what it does, so a test builds the
// expected output by swapping or leaving out single parts. The Intel heading stands apart from its
// element because a dropped element leaves its heading behind.
struct TemplateParts {
  std::string head = kRule + "# TesshashMiner configuration\n";
  std::string connection =
      "<Connection Url = \"stratum+tcp://pool.example.org:3333\"\n"
      "\tUsername = \"user\"\n"
      "\tPassword = \"x\"\n"
      "\tAlgorithm = \"Tesshash\">\n"
      "\n";
  std::string globalHead = "# Global settings\n";
  // Spread over two lines while the replacement is a single one, so the test also shows that the
  // second line goes.
  std::string global = "<Global Debug=\"false\"\n\tTesshashDataFile=\"tesshash.dat\">\n\n";
  std::string openCL = kRule + "# OpenCL device config\n" + kOpenCLList;
  std::string intelHead = "# OpenCL device 0\n";
  std::string intel = "<CL_Device DeviceIndex = \"0\"\n\tThreads = \"1\">\n\n";
  std::string amd = "# OpenCL device 1\n<CL_Device DeviceIndex = \"1\"\n\tThreads = \"1\">\n\n";
  // Ends with a comment line, so that the last element is closed by one like the others.
  std::string cuda = kRule + "# CUDA Device config\n" + kCUDAList +
                     "# CUDA device 0\n<CU_Device DeviceIndex = \"0\"\n\tThreads = \"2\">\n\n# End\n";

  std::string Template() const { return head + connection + globalHead + global + openCL + intelHead + intel + amd + cuda; }
};

TEST(TesshashMinerConfigWriter, ReplacesConnectionAndGlobalAndDropsIntelUnlessAllowed) {
  TemplateParts t;
  // Everything up to the first device heading is the same for both writers: the device lists are
  // comments and are copied even when the Intel element is dropped.
  const std::string prefix = t.head + kGeneratedConnection + t.globalHead + generatedGlobal("/data/tesshash.dat") + t.openCL;

  TesshashMinerConfigWriter withoutIntel(kPool, "/data/tesshash.dat");
  EXPECT_EQ(CopyThrough(withoutIntel, t.Template()), prefix + t.intelHead + t.amd + t.cuda);

  // The writer keeps a reference to its arguments, so this copy has to outlive it.
  BinaryArguments integrated = kPool;
  integrated.EnableIntegrated = true;
  TesshashMinerConfigWriter withIntel(integrated, "/data/tesshash.dat");
  EXPECT_EQ(CopyThrough(withIntel, t.Template()), prefix + t.intelHead + t.intel + t.amd + t.cuda);
}

TEST(TesshashMinerConfigWriter, IndexFollowedByMoreTextReadsAsZero) {
  TemplateParts t;
  // Device 1 is AMD, but its element line goes on after the index, so it is
  // taken for device 0, the Intel one.
  const std::string amdOneLine = "# OpenCL device 1\n<CL_Device DeviceIndex = \"1\" Threads = \"1\">\n\n";
  TesshashMinerConfigWriter writer(kPool, "/data/tesshash.dat");
  // The device list has to come first, as the writer learns from it which index is Intel's.
  // Skipping then lasts until the rule that opens t.cuda, so the heading stays while the element
  // and its blank line go.
  std::string out = CopyThrough(writer, t.openCL + amdOneLine + t.cuda);
  EXPECT_EQ(out, t.openCL + "# OpenCL device 1\n" + t.cuda);
}

TEST(TesshashMinerImpl, ReadsRateLinesIntoOpenCLAndCUDATables) {
  struct Case {
    std::string_view line;
    RateTable cl;
    RateTable cu;
  };
  // The two characters before "_device(" pick the table: "cu" means CUDA and another pair OpenCL,
  // so a line with a single character there is dropped. Units scale by thousands: 1.5 GH/s is
  // 1'500'000'000.
  const Case cases[] = {
      {"[2019-03-05 10:00:00] cu_device(1): 1.20 MH/s", {}, {{1, 1'200'000}}},
      {"[2019-03-05 10:00:00] cl_device(0): 950.00 kH/s", {{0, 950'000}}, {}},
      {"gpu_device(0): 1.00 MH/s", {{0, 1'000'000}}, {}},  // not "cu": OpenCL
      {"cl_device(x): 2.00 MH/s", {{0, 2'000'000}}, {}},   // unreadable index: device 0
      {"cu_device(2): 1.5 GH/s", {}, {{2, 1'500'000'000}}},
      {"u_device(0): 1.00 MH/s", {}, {}},                  // one character before the marker
      {"cl_device(0: 1.00 MH/s", {}, {}},                  // no ")"
      {"cl_device(0) 1.00 MH/s", {}, {}},                  // no ": "
      {"cl_device(0): 1.00 MH/s total", {}, {}},
  };
  for (const auto& c : cases) {
    // A new adapter for each line, because rates stay in the tables from one line to the next.
    AdapterRunner r(NewTesshashMinerImpl);
    auto& impl = r.Adapter<TesshashMinerImpl>();
    impl.ParseOutput(c.line);
    EXPECT_EQ(impl.CLHashRates(), c.cl) << c.line;
    EXPECT_EQ(impl.CUHashRates(), c.cu) << c.line;
  }
  AdapterRunner r(NewTesshashMinerImpl);
  Feed(r.Runner().Impl(), {"cl_device(0): 1.00 MH/s", "cl_device(0): 2.00 MH/s", "cu_device(0): 0.50 MH/s"});
  // A later report replaces the device's earlier one, and the two tables are summed: 2'000'000 for
  // OpenCL device 0 plus 500'000 for CUDA device 0. Adding up all reports would give 3'500'000.
  EXPECT_EQ(r.Runner().Impl().HashRate(), 2'500'000u);
}

TEST(TesshashMinerImpl, CountsEveryDeviceElementOfTheFakeProgramsTemplate) {
  AdapterRunner r(NewTesshashMinerImpl, "TesshashMiner");
  r.Control("INTEL_DEVICES=1\nDEVICES=1\nCUDA_DEVICES=2\n");
  // One Intel, one other OpenCL and two CUDA devices: 1 + 1 + 2. The Intel one counts here
  // although Configure may leave it out.
  EXPECT_EQ(r.Runner().Impl().AvailableGPUs(), 4);
  EXPECT_FALSE(std::filesystem::exists(r.DataPath("tesshash-miner-tmp.conf")));

  // A failed listing run must give 0, not the 4 of the earlier call.
  r.Control("FAIL_LISTING=1\n");
  EXPECT_EQ(r.Runner().Impl().AvailableGPUs(), 0);
}

TEST(TesshashMinerImpl, ConfiguresTheFakeProgramWhichThenMinesWithoutIntel) {
  AdapterRunner r(NewTesshashMinerImpl, "TesshashMiner");
  r.Control("INTEL_DEVICES=1\nDEVICES=1\nCUDA_DEVICES=1\nRATE=1000000\nEXIT_AFTER=0\n");
  auto& impl = r.Adapter<TesshashMinerImpl>();
  // Has to come before the mining run: it writes the file that the command line names after
  // "--conf".
  ASSERT_TRUE(impl.Configure(kPool).has_value());

  std::string config = ReadFile(r.DataPath("tesshash-miner.conf"));
  EXPECT_NE(config.find(kGeneratedConnection), std::string::npos) << config;
  EXPECT_NE(config.find(generatedGlobal(r.DataPath("tesshash.dat"))), std::string::npos) << config;
  // Looks for the element's opening text and not for the bare index, because the copied device
  // list still mentions device 0 in a comment.
  EXPECT_EQ(config.find("<CL_Device DeviceIndex = \"0\""), std::string::npos) << config;
  EXPECT_NE(config.find("<CL_Device DeviceIndex = \"1\""), std::string::npos) << config;
  EXPECT_NE(config.find("<CU_Device DeviceIndex = \"0\""), std::string::npos) << config;
  EXPECT_NE(config.find("Intel(R) UHD Graphics 630"), std::string::npos) << "device lists are comments, kept";

  auto status = r.Runner().RunToExit(impl.ConstructCommandlineArgs(kPool));
  ASSERT_TRUE(status.has_value());
  // Device 0 was left out of the configuration, so the only OpenCL rate comes from device 1, which
  // keeps its own index.
  EXPECT_EQ(impl.CLHashRates(), (RateTable{{1, 1'000'000}}));
  EXPECT_EQ(impl.CUHashRates(), (RateTable{{0, 1'000'000}}));
}

// A profile folder named in two scripts that no legacy code page holds
// together: the program, reading its arguments and its configuration in
// that code page, still finds every file they name, the data file too.
TEST(TesshashMinerImpl, ListsConfiguresAndMinesBelowAUserFolderBeyondTheCodePage) {
  AdapterRunner r(NewTesshashMinerImpl, "TesshashMiner", "\u0141ukasz \u0416\u0443\u043a\u043e\u0432");
  r.Control("DEVICES=1\nCUDA_DEVICES=1\nRATE=1000000\nEXIT_AFTER=0\nEXIT_CODE=0\nCHECK_DATA_FILE=1\n");
  std::ofstream(platform::PathFromUtf8(r.DataPath("tesshash.dat")), std::ios::binary) << "data";
  auto& impl = r.Adapter<TesshashMinerImpl>();
  EXPECT_EQ(impl.AvailableGPUs(), 2);
  auto configured = impl.Configure(kPool);
  ASSERT_TRUE(configured.has_value()) << configured.error().text;
  auto status = r.Runner().RunToExit(impl.ConstructCommandlineArgs(kPool));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(impl.HashRate(), 2'000'000u);
}

TEST(TesshashMinerImpl, ConfigureReportsAFailedGenerationRun) {
  AdapterRunner r(NewTesshashMinerImpl, "TesshashMiner");
  r.Control("FAIL_LISTING=4\n");
  auto status = r.Runner().Impl().Configure(kPool);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text, "Was unable to configure TesshashMiner. Exit code 4");
}

}  // namespace
}  // namespace miners
