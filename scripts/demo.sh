#!/usr/bin/env bash
# Runs the program against the simulated outside world on this machine: a
# demo data directory, the world's address table in its "endpoints.json",
# and a fake adapter listing first on PATH, so a machine without graphics
# adapters or internet shows the whole flow. Usage: demo.sh [BUILD_DIR [OPTION]...],
# the options going to the program; `demo.sh --targets` prints the build
# targets the demo runs, which scripts/run.sh builds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# What the demo runs, as target and file in the build folder: the program,
# the world, and the fake programs it puts in the place of the system's.
# The fake miners are served by the world's catalogue from their folder.
demo_programs=(
  "tessle-hrm tessle-hrm"
  "hrm-world world/hrm-world"
  "fake-lspci world/programs/fake-lspci/lspci"
  "fake-nvidia-smi world/programs/fake-nvidia-smi/nvidia-smi"
  "fake-sysfs world/programs/fake-sysfs/fake-sysfs"
  "fake-miners world/programs/fake-miners/TesshashMiner"
)
if [ "${1:-}" = "--targets" ]; then
  for entry in "${demo_programs[@]}"; do echo "${entry%% *}"; done
  exit 0
fi
# Absolute paths throughout: the adapter link below must not dangle when the
# build folder was given relative to where the script was started.
build=$(cd "${1:-$root/build}" && pwd)
if [ $# -gt 0 ]; then shift; fi
# HRM_DEMO_PROGRAM runs another build of the program (an installed package's)
# against this build's world.
program=${HRM_DEMO_PROGRAM:-$build/tessle-hrm}
for entry in "${demo_programs[@]}"; do
  if [ -n "${HRM_DEMO_PROGRAM:-}" ] && [ "${entry%% *}" = tessle-hrm ]; then continue; fi
  [ -x "$build/${entry#* }" ] || {
    echo "demo.sh: $build/${entry#* } is missing: build the target ${entry%% *} (scripts/run.sh --demo does)" >&2
    exit 1
  }
done
demo=${HRM_DEMO_DIR:-$build/demo}
mkdir -p "$demo/appdata" "$demo/bin" "$demo/world"
demo=$(cd "$demo" && pwd)

# The world: wallet backend with a faucet for the new wallet and a network of
# about 43 GH/s, a payout waiting at every pool, catalogue, releases, tracking.
cat > "$demo/seed.json" <<JSON
{
  "wallet_backend": {"faucet": {"count": 12, "amount": 125000000, "maturing": 50000000}, "difficulty": 1500},
  "pools": {"default_payout": 0.73125}
}
JSON
"$build/world/hrm-world" --data "$demo/world" --program-data "$demo/appdata/tessle-hrm" \
  --seed "$demo/seed.json" > "$demo/world.log" 2>&1 &
world=$!
# The demo has ended when this script has: the world goes with it.
trap 'kill $world 2>/dev/null || true; wait $world 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q "listening" "$demo/world.log" && break; sleep 0.1; done
grep "listening" "$demo/world.log"

# An Intel, an NVIDIA and an AMD adapter, as the fake listing tool reports them, and
# fake miners whose rates climb while they run.
ln -sf "$build/world/programs/fake-lspci/lspci" "$demo/bin/lspci"
export PATH="$demo/bin:$PATH"
export HRM_FAKE_LSPCI=${HRM_FAKE_LSPCI:-rig}
# Sensors: nvidia-smi for the NVIDIA card, a fake /sys for the AMD one.
ln -sf "$build/world/programs/fake-nvidia-smi/nvidia-smi" "$demo/bin/nvidia-smi"
"$build/world/programs/fake-sysfs/fake-sysfs" "$demo/sys" rx580 > /dev/null
export HRM_SYSFS_ROOT="$demo/sys"
export FAKE_MINER_RATE_MODE=${FAKE_MINER_RATE_MODE:-rising}
# One device each, as each card is one.
export FAKE_MINER_DEVICES=${FAKE_MINER_DEVICES:-1}
export APPDATA="$demo/appdata"
echo "Demo data directory: $APPDATA/tessle-hrm"
# Its own data folder and fake adapters: a lock of its own, so a copy of the
# program the user runs beside it is no obstacle.
"$program" --demo "$@"
