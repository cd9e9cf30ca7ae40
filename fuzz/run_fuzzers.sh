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
    local artifacts=$findings/$name
    mkdir -p "$corpus" "$artifacts"
    cp "$source_dir/corpus/$name"/* "$corpus/"
    # Inputs up to 8 KiB, or up to the largest seed below 16 KiB: the harnesses that read several
    # files at once get seeds of a few files together.
    local largest max_len=8192
    largest=$(find "$source_dir/corpus/$name" -type f -size -16k -printf '%s\n' | sort -n | tail -1)
    [ "${largest:-0}" -gt $max_len ] && max_len=$largest
    local started=$SECONDS
    local deadline=$((SECONDS + seconds))
    local runs=0 status=0 verdict=ok spurious=0
    : > "$logs/$name.log"
    while [ $SECONDS -lt $deadline ]; do
        "$build/fuzz/${name}_reader_fuzz" -max_total_time=$((deadline - SECONDS)) -max_len=$max_len -timeout=10 \
            -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" > "$logs/$name.run" 2>&1
        status=$?
        local done_runs
        done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$name.run" | tail -1)
        runs=$((runs + ${done_runs:-0}))
        cat "$logs/$name.run" >> "$logs/$name.log"
        rm -f "$logs/$name.run"
        [ $status -eq 0 ] && break
        # A timeout on a loaded machine can be a stall of the whole process rather than a slow
        # input: the input is run again alone, and only a second timeout counts.
        local artifact
        artifact=$(ls -t "$artifacts" | head -1)
        if [[ $artifact == timeout-* ]] && timeout 60 "$build/fuzz/${name}_reader_fuzz" -timeout=10 -runs=1 \
                "$artifacts/$artifact" >> "$logs/$name.log" 2>&1; then
            mkdir -p "$artifacts/spurious"
            mv "$artifacts/$artifact" "$artifacts/spurious/"
            spurious=$((spurious + 1))
            status=0
            continue
        fi
        verdict="FINDING $artifacts/$artifact (see $logs/$name.log)"
        break
    done
    [ $spurious -eq 0 ] || verdict="$verdict ($spurious stall(s) rerun in time)"
    printf '%-20s %4d s %10s execs  %s\n' "$name" $((SECONDS - started)) "$runs" "$verdict"
    return $status
}
export -f run_one
export build seconds findings logs source_dir

printf '%s\n' "${names[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {}
