#!/usr/bin/env bash
# Runs every built harness under libFuzzer for a bounded time, up to PARALLEL at once, each from
# a working copy of its seeds. A crash, an undefined behaviour, a leak, an input that runs longer
# than 10 s or a process that grows past 2 GiB (one allocation past it included, as an
# unbounded allocation from a stored count would) is a finding: its input lands in FINDINGS and
# the run fails. One summary line per harness gives its duration and executions.
#
# Usage: fuzz/run_fuzzers.sh BUILD_DIR SECONDS PARALLEL [HARNESS_NAME...]
set -u

build=$1
seconds=$2
parallel=$3
shift 3
source_dir=$(cd "$(dirname "$0")" && pwd)
findings=$build/findings
logs=$build/logs
mkdir -p "$findings" "$logs"

# The harnesses stay on the CPU and on one worker: three fuzzers at once share the machine with
# everything else, and a pool per process would only multiply threads.
export FERROLINDE_NUM_THREADS=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
    for harness in "$build"/fuzz/*_reader_fuzz; do
        names+=("$(basename "$harness" _reader_fuzz)")
    done
fi

run_one() {
    local name=$1
    local corpus=$build/corpus/$name
    mkdir -p "$corpus" "$findings/$name"
    cp "$source_dir/corpus/$name"/* "$corpus/"
    # Inputs up to 8 KiB, or up to the largest seed below 16 KiB: the harnesses that read several
    # files at once get seeds of a few files together.
    local largest max_len=8192
    largest=$(find "$source_dir/corpus/$name" -type f -size -16k -printf '%s\n' | sort -n | tail -1)
    [ "${largest:-0}" -gt $max_len ] && max_len=$largest
    local started=$SECONDS
    "$build/fuzz/${name}_reader_fuzz" -max_total_time="$seconds" -max_len=$max_len -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$findings/$name/" "$corpus" > "$logs/$name.log" 2>&1
    local status=$?
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$name.log" | tail -1)
    local verdict=ok
    [ $status -eq 0 ] || verdict="FINDING (see $logs/$name.log)"
    printf '%-20s %4d s %10s execs  %s\n' "$name" $((SECONDS - started)) "${runs:-?}" "$verdict"
    return $status
}
export -f run_one
export build seconds findings logs source_dir

printf '%s\n' "${names[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {}
