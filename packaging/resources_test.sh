#!/usr/bin/env bash
# The Windows programs carry what Explorer, the Start menu and the Apps list
# show: the program's icon, a version block naming the product, its
# publisher and version, and (the program) a manifest asking for the common
# controls of version 6 and long paths.
# Usage: resources_test.sh VERSION PROGRAM.exe INSTALLER.exe
set -euo pipefail
version=$1
program=$2
installer=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
# A resource's bytes, UTF-16 text made plain.
resource() { wrestool -x --raw -t "$1" "$2" | tr -d '\0'; }

for exe in "$program" "$installer"; do
  name=$(basename "$exe")
  listing=$(wrestool -l "$exe")
  grep -q -- '--type=14 ' <<<"$listing" || fail "$name has no icon: $listing"
  # The icon group (a 6-byte head, then 14 bytes an image, a width of 0
  # meaning 256) holds the small and the large sizes.
  widths=$(wrestool -x --raw -t 14 "$exe" | od -An -tu1 -v |
    awk '{ for (i = 1; i <= NF; i++) b[n++] = $i } END { for (e = 6; e + 14 <= n; e += 14) print (b[e] ? b[e] : 256) }' |
    sort -n | tr '\n' ' ')
  for width in 16 32 48; do
    grep -q -w "$width" <<<"$widths" || fail "$name has no $width-pixel icon (it has: $widths)"
  done
  if [ "$exe" = "$program" ]; then
    grep -q -w 256 <<<"$widths" || fail "$name has no 256-pixel icon (it has: $widths)"
  fi
  info=$(resource 16 "$exe")
  for field in "ProductNameTessle Hearth Miner" "CompanyNameTessle" "ProductVersion$version"; do
    grep -q -F "$field" <<<"$info" || fail "$name's version block lacks $field"
  done
done

manifest=$(resource 24 "$program")
grep -q 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' <<<"$manifest" ||
  fail "the manifest does not ask for the common controls of version 6"
grep -q '<longPathAware[^>]*>true</longPathAware>' <<<"$manifest" || fail "the manifest is not long-path aware"
grep -q '<activeCodePage[^>]*>UTF-8</activeCodePage>' <<<"$manifest" || fail "the manifest lost its UTF-8 code page"
echo "resources: icon, version block and manifest in place"
