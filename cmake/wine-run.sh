#!/bin/sh
# Runs a cross-compiled program under wine: quiet, in a private prefix
# (HRM_WINEPREFIX, else one in the user's cache), with no display needed.
: "${HRM_WINEPREFIX:=${XDG_CACHE_HOME:-$HOME/.cache}/tessle-hrm/wineprefix}"
WINEPREFIX=$HRM_WINEPREFIX
WINEDEBUG=${WINEDEBUG:--all}
# No desktop integration, no Mono or Gecko installer dialogs.
WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml,winemenubuilder.exe=}
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
unset DISPLAY WAYLAND_DISPLAY
exec wine "$@"
