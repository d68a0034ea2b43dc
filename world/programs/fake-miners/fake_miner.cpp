// Stand-ins for the five miner programs the front end drives: ccminer,
// CryptoDredge, teamredminer, lyclMiner and TesshashMiner. One source, built
// once per program; FAKE_MINER_KIND names the program. Each fake speaks the
// real program's command line and prints the lines the front end reads:
// device listings, generated configuration templates, and hash-rate lines in
// that program's own format. It mines nothing.
//
// Modes, by program:
//   ccminer        -n                       list CUDA devices ("GPU #i: ... (...)"), exit 0
//                  -a lyra2v3 -o URL -u USER -p PASS ...   mine
//   CryptoDredge   (no -o)                  print device lines ("INFO  - GPUi ... MB"), then
//                                           idle until killed, as the real one waits for a pool
//                  -a lyra2v3 -o URL ...    mine
//   teamredminer   --list_devices           "] Detected N devices, ..." plus a table, exit 0
//                  -a lyra2rev3 -o URL ...  mine
//   lyclMiner      -g FILE                  write a configuration template with one
//                                           "<Device" element per device, exit 0
//                  FILE                     mine on the "<Device" elements of FILE
//   TesshashMiner  --gen-conf FILE          write a template: connection and global
//                                           elements, OpenCL and CUDA device lists in
//                                           comment blocks, "<CL_Device"/"<CU_Device" elements
//                  --conf FILE              mine on the device elements of FILE
//
// Controls. Each KEY is read, later sources winning, from the environment as
// FAKE_MINER_KEY (every fake), then as FAKE_<PROGRAM>_KEY with the program name
// upper-cased (FAKE_CCMINER_, FAKE_CRYPTODREDGE_, FAKE_TEAMREDMINER_,
// FAKE_LYCLMINER_, FAKE_TESSHASHMINER_), then from "fake-miner.control" in the
// working directory (lines "KEY=VALUE", "#" starts a comment line).
//   DEVICES=N          devices found (default 2; TesshashMiner: AMD OpenCL devices, default 1)
//   CUDA_DEVICES=N     TesshashMiner: CUDA devices (default 1)
//   INTEL_DEVICES=N    TesshashMiner: Intel OpenCL devices on their own platform, listed
//                      first (default 0)
//   RATE=H             hashes per second of each device (default depends on the program)
//   RATE_MODE=M        "steady" (default) or "rising": each report adds RATE_STEP
//   RATE_STEP=H        increase per report when rising (default RATE/10)
//   INTERVAL_MS=N      time between two reports while mining (default 1000)
//   EXIT_AFTER=S       a mining run exits after S seconds (decimals allowed), but not
//                      before its first report: EXIT_AFTER=0 prints one report and exits
//   EXIT_CODE=N        status of EXIT_AFTER and EXIT_AT_START exits (default 1)
//   EXIT_AT_START=1    a mining run exits at once, printing nothing
//   SILENT=1           a mining run prints nothing (it still runs)
//   SILENT_AFTER=S     a mining run stops printing after S seconds (decimals allowed) and
//                      keeps running, as a miner whose adapter has hung
//   REJECT_EVERY=N     every N-th share is rejected (default 0: none)
//   LONG_LINE=N        a mining run first prints one line of N characters
//   STDERR=1           everything is written to standard error instead of standard output
//   FAIL_LISTING=N     listing and template runs print an error and exit with status N
//                      without writing a file
//   CHECK_DATA_FILE=1  TesshashMiner: a mining run ends with status 1 when it cannot open the
//                      data file its configuration names (TesshashDataFile, relative to the
//                      working directory), as the real one does
//   CHILDREN=N         a mining run first starts N helper processes in its own process
//                      group (on Windows: its job) that print "helper PID" and then sleep until killed; they
//                      ignore the parent going away, as a real miner's helpers may
//   ESCAPE=1           a mining run first starts a helper that leaves its process group
//                      (setsid) and keeps the output pipe open, writes its process id to
//                      "escaped-helper.pid" and lives until killed or until the program
//                      that started the miner is gone (POSIX only: a Windows job holds
//                      every child)
//   HANG_LISTING=1     listing and template runs write their process id to
//                      "hanging-listing.pid" and then wait until killed, as on a stuck driver
//
// A fake whose parent goes away ends itself, so a crashed test leaves nothing running.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_os.h"

#ifndef FAKE_MINER_KIND
#error "FAKE_MINER_KIND must name the program"
#endif

namespace {

const std::string kKind = FAKE_MINER_KIND;

std::map<std::string, std::string> gControls;
bool gToStandardError = false;
bool gSilent = false;  // a mining run under SILENT prints nothing at all

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

void loadControls() {
  static const char* kKeys[] = {"DEVICES",   "CUDA_DEVICES", "INTEL_DEVICES", "RATE",
                                "RATE_MODE", "RATE_STEP",    "INTERVAL_MS",   "EXIT_AFTER",
                                "EXIT_CODE", "EXIT_AT_START", "SILENT",       "LONG_LINE",
                                "STDERR",    "FAIL_LISTING", "CHILDREN",     "SILENT_AFTER",
                                "REJECT_EVERY", "ESCAPE",      "HANG_LISTING"};
  const std::string own = "FAKE_" + upper(kKind) + "_";
  for (const char* key : kKeys) {
    if (const char* v = std::getenv(("FAKE_MINER_" + std::string(key)).c_str())) gControls[key] = v;
    if (const char* v = std::getenv((own + key).c_str())) gControls[key] = v;
  }
  std::ifstream file("fake-miner.control");
  std::string line;
  while (std::getline(file, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    gControls[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
}

std::optional<std::string> control(const std::string& key) {
  auto it = gControls.find(key);
  if (it == gControls.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

double number(const std::string& key, double fallback) {
  auto v = control(key);
  if (!v) return fallback;
  char* end = nullptr;
  double d = std::strtod(v->c_str(), &end);
  return (end && *end == '\0') ? d : fallback;
}

int integer(const std::string& key, int fallback) {
  return static_cast<int>(number(key, fallback));
}

bool flag(const std::string& key) {
  auto v = control(key);
  return v && *v != "0" && *v != "false";
}

void say(const std::string& line) {
  if (gSilent) return;
  if (!fake::WriteAll(gToStandardError, line + "\n")) std::_Exit(0);  // the reader is gone
}

std::string stamp() {
  std::tm local = fake::LocalTime(std::time(nullptr));
  char buf[32];
  std::strftime(buf, sizeof buf, "[%Y-%m-%d %H:%M:%S]", &local);
  return buf;
}

// A rate as the number and unit prefix the programs print: 20.50 and "M".
struct Scaled {
  double value;
  std::string prefix;
};

Scaled scale(double rate, const std::string& kilo) {
  if (rate >= 1e9) return {rate / 1e9, "G"};
  if (rate >= 1e6) return {rate / 1e6, "M"};
  return {rate / 1e3, kilo};
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::optional<std::string> argAfter(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == name) return args[i + 1];
  }
  return std::nullopt;
}

bool hasArg(const std::vector<std::string>& args, const std::string& name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

bool parentGone() { return fake::ParentGone(); }

[[noreturn]] void failListing(const std::string& what) {
  int status = integer("FAIL_LISTING", 1);
  say(stamp() + " ERROR: " + what + " failed");
  std::exit(status);
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

std::vector<std::string> readLines(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The first quoted value on a line: Url = "x" gives x.
std::string quoted(const std::string& line) {
  auto a = line.find('"');
  if (a == std::string::npos) return "";
  auto b = line.find('"', a + 1);
  if (b == std::string::npos) return "";
  return line.substr(a + 1, b - a - 1);
}

// What a mining run found in its configuration file.
struct MiningConfig {
  std::string url;
  std::string user;
  std::vector<int> clDevices;
  std::vector<int> cuDevices;
  std::string dataFile;  // TesshashDataFile="..."
};

// Reads a configuration written in the template's element syntax; exits
// like the real programs when it is unusable.
MiningConfig readConfig(const std::string& path, const std::string& clElement,
                        const std::string& cuElement) {
  bool ok = false;
  auto lines = readLines(path, ok);
  if (!ok) {
    say(stamp() + " ERROR: cannot open configuration file " + path);
    std::exit(1);
  }
  MiningConfig config;
  bool inConnection = false;
  for (const auto& line : lines) {
    if (!line.empty() && line[0] == '#') inConnection = false;
    if (line.rfind("<Connection", 0) == 0) {
      inConnection = true;
      config.url = quoted(line);
    } else if (inConnection && line.find("Username") != std::string::npos) {
      config.user = quoted(line);
    }
    if (auto at = line.find("TesshashDataFile=\""); at != std::string::npos) {
      config.dataFile = quoted(line.substr(at));
    }
    if (line.rfind(clElement, 0) == 0) config.clDevices.push_back(std::atoi(quoted(line).c_str()));
    if (!cuElement.empty() && line.rfind(cuElement, 0) == 0) {
      config.cuDevices.push_back(std::atoi(quoted(line).c_str()));
    }
  }
  if (config.url.empty()) {
    say(stamp() + " ERROR: no <Connection> element in " + path);
    std::exit(1);
  }
  return config;
}

// ---- Templates ---------------------------------------------------------------

const char* kLyclRule = "#-----------------------------------------------------------------------------";
const char* kTessRule = "#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#-#";

std::string lyclTemplate(int devices) {
  std::ostringstream t;
  t << kLyclRule << "\n"
    << "# lyclMiner configuration file\n"
    << "#\n"
    << "# Pool connection. Replace the values with your pool's.\n"
    << kLyclRule << "\n"
    << "<Connection Url = \"stratum+tcp://pool.example.org:3333\"\n"
    << "\tUsername = \"user\"\n"
    << "\tPassword = \"x\"\n"
    << "\tAlgorithm = \"Lyra2REv3\">\n"
    << "\n";
  for (int i = 0; i < devices; i++) {
    t << kLyclRule << "\n"
      << "# Device " << i << ": Radeon RX 580 Series, PCIe bus 0" << (i + 1) << ":00.0\n"
      << kLyclRule << "\n"
      << "<Device DeviceIndex = \"" << i << "\"\n"
      << "\tPlatformIndex = \"0\"\n"
      << "\tBinaryFormat = \"auto\"\n"
      << "\tIntensity = \"20\"\n"
      << "\tWorkSize = \"256\">\n"
      << "\n";
  }
  return t.str();
}

std::string tesshashTemplate(int intel, int amd, int cuda) {
  std::ostringstream t;
  t << kTessRule << "\n"
    << "# TesshashMiner configuration file\n"
    << "#\n"
    << "# Pool connection. Replace the values with your pool's.\n"
    << kTessRule << "\n"
    << "<Connection Url = \"stratum+tcp://pool.example.org:3333\"\n"
    << "\tUsername = \"user\"\n"
    << "\tPassword = \"x\"\n"
    << "\tAlgorithm = \"Tesshash\">\n"
    << "\n"
    << kTessRule << "\n"
    << "# Global settings\n"
    << kTessRule << "\n"
    << "<Global Debug=\"false\"\n"
    << "\tTesshashDataFileVerification=\"true\"\n"
    << "\tTesshashDataFile=\"tesshash.dat\">\n"
    << "\n";

  // OpenCL: Intel devices first, on platform 1; AMD devices on platform 2.
  t << kTessRule << "\n"
    << "# OpenCL device config\n"
    << "# OpenCL platforms and devices found on this system\n"
    << "#\n"
    << "# Available platforms:\n";
  if (intel > 0) t << "# 1. Platform name: Intel(R) OpenCL HD Graphics\n";
  if (amd > 0) {
    t << "# " << (intel > 0 ? 2 : 1) << ". Platform name: AMD Accelerated Parallel Processing\n";
  }
  t << "#\n"
    << "# Available devices:\n";
  for (int i = 0; i < intel + amd; i++) {
    bool isIntel = i < intel;
    t << "#    DeviceIndex: " << i << "\n"
      << "#    Name: " << (isIntel ? "Intel(R) UHD Graphics 630" : "Radeon RX 580 Series") << "\n"
      << "#    PCIeBusId: " << (isIntel ? "00:02.0" : "0" + std::to_string(i - intel + 1) + ":00.0")
      << "\n"
      << "#    Platform index: " << (isIntel || intel == 0 ? 0 : 1) << "\n"
      << "#\n";
  }
  t << kTessRule << "\n";
  for (int i = 0; i < intel + amd; i++) {
    t << "# OpenCL device " << i << "\n"
      << "<CL_Device DeviceIndex = \"" << i << "\"\n"
      << "\tThreads = \"1\"\n"
      << "\tWorkSize = \"256\">\n"
      << "\n";
  }

  t << kTessRule << "\n"
    << "# CUDA Device config\n"
    << "# CUDA devices found on this system\n"
    << "#\n"
    << "# Available devices:\n";
  for (int i = 0; i < cuda; i++) {
    t << "#    DeviceIndex: " << i << "\n"
      << "#    Name: NVIDIA GeForce GTX 1070\n"
      << "#    PCIeBusId: 0" << (i + 1) << ":00.0\n"
      << "#\n";
  }
  t << kTessRule << "\n";
  for (int i = 0; i < cuda; i++) {
    t << "# CUDA device " << i << "\n"
      << "<CU_Device DeviceIndex = \"" << i << "\"\n"
      << "\tThreads = \"2\"\n"
      << "\tGridSize = \"1024\">\n"
      << "\n";
  }
  t << "# End of file\n";
  return t.str();
}

// ---- Mining ------------------------------------------------------------------

// Prints one report per interval with `report(round, rate, rising)` until
// killed, the parent goes away, or EXIT_AFTER passes.
template <typename Report>
[[noreturn]] void mine(Report report) {
  const int exitCode = integer("EXIT_CODE", 1);
  const auto start = std::chrono::steady_clock::now();
  const double exitAfter = number("EXIT_AFTER", -1);
  const auto interval = std::chrono::milliseconds(std::max(1, integer("INTERVAL_MS", 1000)));
  if (int n = integer("LONG_LINE", 0); n > 0) say(std::string(static_cast<std::size_t>(n), 'x'));
  for (int i = integer("CHILDREN", 0); i > 0; --i) {
    long helper = fake::StartHelper();
    if (helper > 0) say("helper " + std::to_string(helper));
  }
  if (flag("ESCAPE")) {
    // Named only once it is out of the group, so that a kill of the group
    // from then on misses it.
    fake::StartEscapedHelper([](long pid) {
      writeFile("escaped-helper.pid.part", std::to_string(pid) + "\n");
      std::rename("escaped-helper.pid.part", "escaped-helper.pid");
    });
  }

  double rate = number("RATE", -1);
  const bool rising = control("RATE_MODE").value_or("steady") == "rising";
  const double silentAfter = number("SILENT_AFTER", -1);
  for (long round = 0;; round++) {
    if (parentGone()) std::exit(0);
    if (silentAfter >= 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= silentAfter) {
      gSilent = true;
    }
    report(round, rate, rising);
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (exitAfter >= 0 && elapsed >= exitAfter) std::exit(exitCode);
    auto wait = interval;
    if (exitAfter >= 0) {
      auto left = std::chrono::duration<double>(exitAfter - elapsed);
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    std::this_thread::sleep_for(std::max(wait, std::chrono::milliseconds(1)));
  }
}

// Shares answered after `round` reports: one a report, every REJECT_EVERY-th rejected.
struct Shares {
  long accepted;
  long total;
};
Shares sharesAfter(long round) {
  long total = round + 1;
  long every = integer("REJECT_EVERY", 0);
  long rejected = every > 0 ? total / every : 0;
  return {total - rejected, total};
}

std::string acceptedOfTotal(long round) {
  Shares s = sharesAfter(round);
  return std::to_string(s.accepted) + "/" + std::to_string(s.total);
}

double rateOf(double configured, double fallback, long round, bool rising) {
  double base = configured >= 0 ? configured : fallback;
  if (!rising) return base;
  return base + number("RATE_STEP", base / 10) * static_cast<double>(round);
}

[[noreturn]] void runCcminer(const std::vector<std::string>& args) {
  const int devices = integer("DEVICES", 2);
  say("*** ccminer 2.3.1 for nVidia GPUs by tpruvot@github ***");
  say("    Built with the nVidia CUDA Toolkit 10.0 64-bits");
  if (hasArg(args, "-n")) {
    if (control("FAIL_LISTING")) failListing("device listing");
    for (int i = 0; i < devices; i++) {
      say(stamp() + " GPU #" + std::to_string(i) + ": SM 6.1 NVIDIA GeForce GTX 1070 (8192 MB)");
    }
    std::exit(0);
  }
  auto url = argAfter(args, "-o");
  if (!url || argAfter(args, "-a").value_or("") != "lyra2v3") {
    say("ccminer: no pool URL or unknown algorithm; try --help");
    std::exit(1);
  }
  say(stamp() + " Starting on " + *url);
  say(stamp() + " NVML GPU monitoring enabled.");
  mine([&](long round, double configured, bool rising) {
    double total = 0;
    for (int i = 0; i < devices; i++) {
      double r = rateOf(configured, 20.5e6, round, rising);
      total += r;
      Scaled s = scale(r, "k");
      say(stamp() + " GPU #" + std::to_string(i) + ": NVIDIA GeForce GTX 1070, " + fixed(s.value, 2) +
          " " + s.prefix + "H/s");
    }
    Scaled t = scale(total, "k");
    say(stamp() + " accepted: " + acceptedOfTotal(round) + " (diff 0.012), " + fixed(t.value, 2) + " " + t.prefix + "H/s yes!");
  });
}

[[noreturn]] void runCryptoDredge(const std::vector<std::string>& args) {
  const int devices = integer("DEVICES", 2);
  say("CryptoDredge v0.18.0");
  auto url = argAfter(args, "-o");
  if (!url && control("FAIL_LISTING")) failListing("device listing");
  for (int i = 0; i < devices; i++) {
    say(stamp() + " INFO  - GPU" + std::to_string(i) + " NVIDIA GeForce GTX 1070, 8192 MB");
  }
  if (!url) {
    say(stamp() + " ERROR - No pool given, waiting");
    for (int i = 0; i < 600 && !parentGone(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::exit(1);
  }
  say(stamp() + " INFO  - Connecting to " + *url);
  mine([&](long round, double configured, bool rising) {
    double total = 0;
    for (int i = 0; i < devices; i++) {
      double r = rateOf(configured, 12.5e6, round, rising);
      total += r;
      Scaled s = scale(r, "k");
      std::string number = fixed(s.value, 2);
      std::replace(number.begin(), number.end(), '.', ',');  // it prints a decimal comma
      say(stamp() + " INFO  - GPU" + std::to_string(i) + " Lyra2v3 " + number + s.prefix + "H/s");
    }
    Scaled t = scale(total, "k");
    say(stamp() + " INFO  - Avr " + fixed(t.value, 2) + t.prefix + "H/s");
    say(stamp() + " INFO  - Shares accepted: " + acceptedOfTotal(round));
  });
}

[[noreturn]] void runTeamRedMiner(const std::vector<std::string>& args) {
  const int devices = integer("DEVICES", 2);
  say("          Team Red Miner version 0.4.1");
  auto detected = [&] {
    if (devices == 0) {
      say(stamp() + " No AMD OpenCL devices found.");
      return;
    }
    say(stamp() + " Detected " + std::to_string(devices) + " devices, listed in pcie bus id order:");
    say(stamp() + " Miner Platform OpenCL BusId    Name          Model                     Nr CUs");
    for (int i = 0; i < devices; i++) {
      say(stamp() + "     " + std::to_string(i) + "        0      " + std::to_string(i) + " 0" +
          std::to_string(i + 1) + ":00.0  Ellesmere     Radeon RX 580 Series          36");
    }
  };
  if (hasArg(args, "--list_devices")) {
    if (control("FAIL_LISTING")) failListing("device listing");
    detected();
    std::exit(0);
  }
  auto url = argAfter(args, "-o");
  if (!url || argAfter(args, "-a").value_or("") != "lyra2rev3") {
    say("Error: no pool URL or unknown algorithm.");
    std::exit(1);
  }
  detected();
  say(stamp() + " Pool " + *url + " connected.");
  mine([&](long round, double configured, bool rising) {
    double total = 0;
    for (int i = 0; i < devices; i++) {
      double r = rateOf(configured, 25e6, round, rising);
      total += r;
      Scaled s = scale(r, "k");
      Scaled avg = scale(r * 0.996, "k");
      say(stamp() + " GPU " + std::to_string(i) + " [" + std::to_string(60 + i) + "C, fan 40%] lyra2rev3: " +
          fixed(s.value, 2) + s.prefix + "h/s, avg " + fixed(avg.value, 2) + avg.prefix + "h/s, pool " +
          fixed(s.value, 2) + s.prefix + "h/s a:" + std::to_string(sharesAfter(round).accepted) +
          " r:" + std::to_string(sharesAfter(round).total - sharesAfter(round).accepted) + " hw:0");
    }
    Scaled t = scale(total, "k");
    say(stamp() + " Total                lyra2rev3: " + fixed(t.value, 2) + t.prefix + "h/s");
  });
}

[[noreturn]] void runLyclMiner(const std::vector<std::string>& args) {
  say("lyclMiner 0.2.1 (OpenCL Lyra2REv3 miner)");
  if (auto target = argAfter(args, "-g")) {
    if (control("FAIL_LISTING")) failListing("template generation");
    if (!writeFile(*target, lyclTemplate(integer("DEVICES", 2)))) {
      say("Cannot write " + *target);
      std::exit(1);
    }
    say("Configuration template written to " + *target);
    std::exit(0);
  }
  if (args.size() != 1) {
    say("Usage: lyclMiner <config file> | -g <template file>");
    std::exit(1);
  }
  MiningConfig config = readConfig(args[0], "<Device", "");
  say(stamp() + " Connecting to " + config.url + " as " + config.user);
  mine([&](long round, double configured, bool rising) {
    for (int device : config.clDevices) {
      Scaled s = scale(rateOf(configured, 1.2e6, round, rising), "k");
      say(stamp() + " Device #" + std::to_string(device) + ": Lyra2REv3, " + fixed(s.value, 2) + " " +
          s.prefix + "H/s");
    }
    say(stamp() + " Shares accepted: " + acceptedOfTotal(round));
  });
}

[[noreturn]] void runTesshashMiner(const std::vector<std::string>& args) {
  say("TesshashMiner 1.0.0");
  if (auto target = argAfter(args, "--gen-conf")) {
    if (control("FAIL_LISTING")) failListing("template generation");
    std::string text = tesshashTemplate(integer("INTEL_DEVICES", 0), integer("DEVICES", 1),
                                        integer("CUDA_DEVICES", 1));
    if (!writeFile(*target, text)) {
      say("Cannot write " + *target);
      std::exit(1);
    }
    say("Configuration template written to " + *target);
    std::exit(0);
  }
  auto conf = argAfter(args, "--conf");
  if (!conf) {
    say("Usage: TesshashMiner --conf <file> | --gen-conf <file>");
    std::exit(1);
  }
  MiningConfig config = readConfig(*conf, "<CL_Device", "<CU_Device");
  if (flag("CHECK_DATA_FILE") && !std::ifstream(config.dataFile, std::ios::binary)) {
    say(stamp() + " ERROR: cannot open the data file " + config.dataFile);
    std::exit(1);
  }
  say(stamp() + " Connecting to " + config.url + " as " + config.user);
  mine([&](long round, double configured, bool rising) {
    for (int device : config.clDevices) {
      Scaled s = scale(rateOf(configured, 950e3, round, rising), "k");
      say(stamp() + " cl_device(" + std::to_string(device) + "): " + fixed(s.value, 2) + " " + s.prefix +
          "H/s");
    }
    for (int device : config.cuDevices) {
      Scaled s = scale(rateOf(configured, 1.2e6, round, rising), "k");
      say(stamp() + " cu_device(" + std::to_string(device) + "): " + fixed(s.value, 2) + " " + s.prefix +
          "H/s");
    }
    say(stamp() + " Shares accepted: " + acceptedOfTotal(round));
  });
}

// Listing and template runs, as opposed to mining runs.
bool isListing(const std::vector<std::string>& args) {
  if (kKind == "ccminer") return hasArg(args, "-n");
  if (kKind == "CryptoDredge") return !argAfter(args, "-o");
  if (kKind == "teamredminer") return hasArg(args, "--list_devices");
  if (kKind == "lyclMiner") return hasArg(args, "-g");
  if (kKind == "TesshashMiner") return hasArg(args, "--gen-conf");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == fake::kHelperArgument) fake::SleepForever();
  fake::RememberParent();
  loadControls();
  gToStandardError = flag("STDERR");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (isListing(args) && flag("HANG_LISTING")) {
    writeFile("hanging-listing.pid", std::to_string(fake::ProcessId()) + "\n");
    while (!parentGone()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 1;
  }
  if (!isListing(args)) {
    if (flag("EXIT_AT_START")) return integer("EXIT_CODE", 1);
    gSilent = flag("SILENT");
  }
  if (kKind == "ccminer") runCcminer(args);
  if (kKind == "CryptoDredge") runCryptoDredge(args);
  if (kKind == "teamredminer") runTeamRedMiner(args);
  if (kKind == "lyclMiner") runLyclMiner(args);
  if (kKind == "TesshashMiner") runTesshashMiner(args);
  std::fprintf(stderr, "unknown fake miner kind %s\n", kKind.c_str());
  return 2;
}
