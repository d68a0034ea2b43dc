#!/bin/sh
# The manual page and --help name the same long options.
# Usage: manual_page_test.sh PROGRAM MANUAL_PAGE
set -eu
program=$1
page=$2
help_options=$("$program" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
# In the page's source a dash is written \- ; its options are the tagged
# paragraphs' first lines under OPTIONS.
page_options=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$page" | sed -n '/^\.TP/{n;p;}' | sed 's/\\-/-/g' |
  grep -o -- '--[a-z][a-z-]*' | sort -u)
if [ "$help_options" != "$page_options" ]; then
  echo "FAIL: --help lists" $help_options "but the manual page" $page_options >&2
  exit 1
fi
echo "manual page and --help agree:" $help_options
