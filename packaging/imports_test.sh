#!/usr/bin/env bash
# Every program the Windows packages ship may import only DLLs that every
# Windows 10 and 11 has: any other (zlib1.dll, a C++ runtime) would stop it
# from starting with "... was not found", which wine, bringing its own
# copies, never shows.
# Usage: imports_test.sh OBJDUMP PROGRAM.exe...
set -euo pipefail
objdump=$1
shift
# System DLLs, lower-cased.
allowed="advapi32.dll bcrypt.dll comctl32.dll comdlg32.dll crypt32.dll dbghelp.dll dwmapi.dll dxgi.dll
gdi32.dll iphlpapi.dll kernel32.dll msvcrt.dll ntdll.dll ole32.dll oleaut32.dll powrprof.dll secur32.dll
shell32.dll shlwapi.dll user32.dll userenv.dll uxtheme.dll version.dll winmm.dll ws2_32.dll wtsapi32.dll"
status=0
for program in "$@"; do
  imports=$("$objdump" -p "$program" | sed -n 's/^\s*DLL Name: //p' | tr -d '\r')
  [ -n "$imports" ] || { echo "FAIL: $program: no imports read" >&2; status=1; continue; }
  while read -r dll; do
    lower=$(tr '[:upper:]' '[:lower:]' <<<"$dll")
    case " $(tr '\n' ' ' <<<"$allowed") " in
      *" $lower "*) ;;
      *) echo "FAIL: $(basename "$program") imports $dll, which Windows does not have" >&2; status=1 ;;
    esac
  done <<<"$imports"
done
[ $status -eq 0 ] && echo "imports: $# programs import only system DLLs"
exit $status
