#pragma once

// Graphics adapters of this machine and their vendor class, found once per
// process and classified by a fixed, ordered table of name patterns.

#include <string>
#include <vector>

namespace util {

// Logged as a decimal number, so the values are part of the log format.
enum GPUType : int {
  GPUTypeOther = 0,
  GPUTypeAMD = 1,
  GPUTypeNVIDIA = 2,
  GPUTypeIntel = 3,
};

struct GPU {
  std::string OSName;
  GPUType Type = GPUTypeOther;
};

struct KnownGPU {
  std::string RegExPattern;  // ".*<Word>.*", the form the log names
  GPUType Type = GPUTypeOther;
  std::string Word;          // what a matching name contains, case significant
};

// The detected adapters. The first call asks the system; later calls return
// the same list, also when it is empty.
std::vector<GPU> GetGPUs();

// Why the system's adapter listing could not run at all (no lspci, for
// instance) when GetGPUs asked it; empty when it ran.
std::string GPUListingProblem();

// One GPU per name, in input order; the first matching table row wins.
std::vector<GPU> GetGPUsFromStrings(const std::vector<std::string>& names);

// The classification table as built at start-up.
const std::vector<KnownGPU>& KnownGPUs();

// Forgets the table and the detection cache, so the next use builds the
// table from the environment again (tests only).
void ResetGPUDetectionForTest();

}  // namespace util
