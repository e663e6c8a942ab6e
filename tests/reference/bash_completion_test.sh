#!/usr/bin/env bash
# Runs the generated bash completion function on partial command lines and
# checks the candidates it offers.
# Usage: bash_completion_test.sh NORBA COMPLETION_SCRIPT
set -uo pipefail
norba=$1
# shellcheck source=/dev/null
source "$2"
fail=0

candidates() {
    COMP_LINE=$1
    COMP_POINT=${#1}
    read -ra COMP_WORDS <<<"$1"
    COMP_CWORD=${#COMP_WORDS[@]}
    [[ $1 == *" " ]] || COMP_CWORD=$((COMP_CWORD - 1))
    COMPREPLY=()
    _norba norba "${COMP_WORDS[COMP_CWORD]:-}" "${COMP_WORDS[COMP_CWORD-1]:-}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

# expect LINE WANT: the candidates are exactly WANT (sorted, blank-separated).
expect() {
    local got
    got=$(candidates "$1")
    [[ $got == "$2" ]] || { echo "'$1': got '$got', want '$2'"; fail=1; }
}

# expect_some LINE WORD...: every WORD is among the candidates.
expect_some() {
    local line=$1 got w
    shift
    got=" $(candidates "$line") "
    for w in "$@"; do
        [[ $got == *" $w "* ]] || { echo "'$line': '$w' not among '$got'"; fail=1; }
    done
}

expect "norba rec" "record record-toggle"
expect "norba --virtual=fw4.1" "fw4.1 fw4.10"
expect "norba --virtual rec" "record record-toggle"
expect "norba -q --state /tmp/s sa" "save"
expect "norba record --w" "--wait"
expect "norba record --wait " ""
expect "norba get rom" "rom-table"
expect "norba get rom-table " ""
expect "norba completion " "bash man zsh"
expect "norba send-raw 9000 " ""
expect "norba send-pronto --rep" "--repeat"
expect_some "norba record vol_" vol_up vol_down
expect_some "norba record --long " vol_up return
expect_some "norba --" --virtual --state --verbose --quiet --json --help --version
expect_some "norba info --" --json --help

# Every command of the tool's help completes from nothing.
commands=$("$norba" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
# shellcheck disable=SC2086
expect_some "norba " $commands

# File arguments complete to files, also as an option's value.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/living-room.cfg" "$dir/kitchen.cfg"
expect "norba load $dir/li" "$dir/living-room.cfg"
expect "norba --state $dir/k" "$dir/kitchen.cfg"
expect "norba save $dir/" "$dir/kitchen.cfg $dir/living-room.cfg"
exit $fail
