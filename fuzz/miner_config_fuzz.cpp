// The configuration writers: a template as a miner program writes it, copied
// with the pool's connection put in. The first line of the input holds the
// pool's address, user and password (tab-separated) and, when it starts with
// "+", allows integrated graphics.

#include "fuzz_support.h"
#include "miners/adapters.h"
#include "miners/lyclminer.h"
#include "miners/miners.h"
#include "miners/tesshashminer.h"

namespace {

const miners::ImplFactory kAdapters[] = {
    miners::NewCCMinerImpl, miners::NewCryptoDredgeMinerImpl, miners::NewTeamRedMinerImpl,
    miners::NewLyclMinerImpl, miners::NewTesshashMinerImpl,
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetUpProgram();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto lines = fuzz::Split(fuzz::Text(data, size), '\n');
  miners::BinaryArguments args;
  auto fields = fuzz::Split(lines.front(), '\t');
  args.EnableIntegrated = fields[0].starts_with("+");
  args.StratumUrl = fields[0];
  if (fields.size() > 1) args.StratumUsername = fields[1];
  if (fields.size() > 2) args.StratumPassword = fields[2];
  lines.erase(lines.begin());

  miners::LyclMinerConfigWriter lycl(args);
  miners::TesshashMinerConfigWriter tesshash(args, fuzz::RunFolder() + "/tesshash.dat");
  for (auto line : lines) {
    (void)lycl.Line(line);
    (void)tesshash.Line(line);
  }
  (void)miners::ParseTesshashMinerDeviceCfg(fuzz::Text(data, size));

  for (const auto& make : kAdapters) {
    miners::MinerBinary binary;
    binary.MainExecutableName = "fuzz";
    miners::BinaryRunner runner(binary, nullptr, make, fuzz::RunFolder());
    (void)runner.Impl().ConstructCommandlineArgs(args);
  }
  return 0;
}
