#!/usr/bin/env bash
# Prints the instructions executed per 33-byte hex dump (hexdump and the
# stdio calls it makes), measured with callgrind over a fixed number of dumps.
# Usage: bench/count_instructions.sh [BUILD_DIR]   (default: build beside bench/)
set -euo pipefail
source "$(dirname "$0")/callgrind_count.sh"

callgrind_setup "${1:-$(dirname "$0")/../build}" hexdump_bench
# Only instructions inside hexdump (callees included) are collected.
per_dump=$(callgrind_count dump '^BM_Hexdump33_counted' hexdump)
echo "$per_dump instructions per 33-byte hexdump"
