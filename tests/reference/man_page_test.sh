#!/usr/bin/env bash
# The manual page lists every command and global option that the tool's own
# help lists, and renders without warnings.
# Usage: man_page_test.sh NORBA MANPAGE
set -euo pipefail
norba=$1
page=$2
fail=0

help=$("$norba" --help)
commands=$(sed -n '/^Subcommands:/,/^$/p' <<<"$help" | awk 'NR > 1 && NF { print $1 }')
options=$(sed -n '/^Options:/,/^$/p' <<<"$help" | grep -o -- '--[a-z][a-z-]*' | sort -u)
[[ $(wc -w <<<"$commands") -ge 20 ]] || { echo "too few commands read from --help: $commands"; exit 1; }
[[ -n $options ]] || { echo "no options read from --help"; exit 1; }

for c in $commands; do
    grep -qx ".SS \"$c\"" "$page" || { echo "command $c missing from the manual page"; fail=1; }
done
for o in $options; do
    # roff writes each - as \-
    grep -qF -- "\\fB${o//-/\\-}\\fR" "$page" || { echo "option $o missing from the manual page"; fail=1; }
done
for section in NAME SYNOPSIS DESCRIPTION "GLOBAL OPTIONS" COMMANDS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES NOTES; do
    grep -qx "\\.SH $section" "$page" || { echo "section $section missing"; fail=1; }
done
grep -q "udevadm control" "$page" || { echo "the udev note is missing"; fail=1; }

warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1 || true)
[[ -z $warnings ]] || { echo "groff warns: $warnings"; fail=1; }
exit $fail
