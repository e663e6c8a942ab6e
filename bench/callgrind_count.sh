# Sourced by the instruction-count scripts: runs one Google Benchmark under
# callgrind and prints the instructions per iteration.
#
# callgrind_setup BUILD_DIR TARGET: sets $bench to the benchmark binary (or
# fails with what to build) and $work to a temporary directory.
# callgrind_count NAME FILTER [TOGGLE...] [-- BENCH ARGS...]: instructions per
# iteration of the benchmarks matching FILTER, collected only inside the
# toggled functions.

callgrind_setup() {
    bench="$1/bench/$2"
    if [[ ! -x $bench ]]; then
        echo "no $bench: configure with Google Benchmark and build target $2" >&2
        exit 1
    fi
    command -v valgrind >/dev/null || { echo "valgrind not found" >&2; exit 1; }
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
}

callgrind_count() {
    local name=$1 filter=$2
    shift 2
    local toggles=() args=()
    while (($#)); do
        if [[ $1 == -- ]]; then
            shift
            args=("$@")
            break
        fi
        toggles+=("--toggle-collect=$1")
        shift
    done
    valgrind --tool=callgrind "${toggles[@]}" --callgrind-out-file="$work/$name.out" \
        "$bench" "${args[@]}" --benchmark_filter="$filter" \
        --benchmark_format=json --benchmark_out="$work/$name.json" \
        >/dev/null 2>"$work/$name.log" || { cat "$work/$name.log" >&2; exit 1; }
    local instructions iterations
    instructions=$(awk '/^(summary|totals):/ { print $2; exit }' "$work/$name.out")
    iterations=$(grep -m1 '"iterations"' "$work/$name.json" | tr -dc '0-9')
    if [[ -z $instructions || -z $iterations || $iterations -eq 0 ]]; then
        echo "could not read the callgrind totals or the iteration count" >&2
        exit 1
    fi
    echo $(( (instructions + iterations / 2) / iterations ))
}
