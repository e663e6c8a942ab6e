#!/usr/bin/env bash
# The generated zsh completion function parses, and offers the commands and
# their arguments when zsh's completion system runs it.
# Usage: zsh_completion_test.sh COMPLETION_FUNCTION
set -euo pipefail
func=$1
zsh -n "$func"
# Run the function with compadd and _describe recording what they would
# offer, as the completion system would call it for "norba rec" and
# "norba record vol_".
out=$(zsh -f -c '
    compadd() { while [[ $1 == -* ]]; do [[ $1 == -- ]] && { shift; break; }; shift; done; print -r -- "$@"; }
    _describe() { local -a l=("${(@P)4}"); print -r -- ${l%%:*}; }
    _files() { print -r -- FILES; }
    compset() { return 0; }
    fpath=('"$(dirname "$func")"' $fpath)
    autoload -Uz '"$(basename "$func")"'
    words=(norba rec); CURRENT=2; _norba
    words=(norba record vol_); CURRENT=3; _norba
    words=(norba load x); CURRENT=3; _norba
    words=(norba get ""); CURRENT=3; _norba
')
grep -qw record <<<"$out" || { echo "no commands offered: $out"; exit 1; }
grep -qw vol_up <<<"$out" || { echo "no key names offered: $out"; exit 1; }
grep -qw FILES <<<"$out" || { echo "no files offered: $out"; exit 1; }
grep -qw rom-table <<<"$out" || { echo "no setting names offered: $out"; exit 1; }
