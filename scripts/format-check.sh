#!/usr/bin/env bash
# Checks the C++ lines changed since a base commit against .clang-format:
# lines nobody changed are never judged, so the check cannot fail on code
# that was there before. The base is the merge base of HEAD with
# $HRM_FORMAT_BASE (default: main); uncommitted changes count as changed.
# Usage: format-check.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
ref=${HRM_FORMAT_BASE:-main}
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1 || ! git rev-parse -q --verify "$ref^{commit}" >/dev/null; then
  echo "format check: no $ref to compare with; nothing checked"
  exit 0
fi
base=$(git merge-base HEAD "$ref")
out=$(git clang-format --binary "$(command -v clang-format)" --extensions cpp,h --diff "$base" -- src world bench fuzz)
case "$out" in
  "" | "no modified files to format" | "clang-format did not modify any files") exit 0 ;;
esac
echo "$out"
echo "The changed lines above are not as .clang-format has them; run: git clang-format $base" >&2
exit 1
