#!/usr/bin/env bash
# Runs the fuzz targets of a -DFILTER_FUZZ=ON build, one after another (or
# JOBS at once), each for SECONDS on its corpus (seeded from fuzz/seeds.sh
# output, growing in BUILD_DIR/fuzz/corpus), after replaying the regression
# corpus fuzz/regression/<target>/. A crash, sanitizer report, leak, timeout
# or out-of-memory fails the script and prints the reproducer.
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET ...]      (default: every target)
# Prints the executions of each target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
seconds=$2
shift 2
fz=$build/fuzz
targets=("$@")
[ ${#targets[@]} -gt 0 ] || read -r -a targets < "$fz/targets.txt"
[ -d "$fz/seeds" ] || "$root/fuzz/seeds.sh" "$build" > /dev/null
jobs=${JOBS:-1}
# One run may use a few hundred MB at most (the inputs are at most 1 MB);
# more is a finding, as is a run of more than 10 s. Two threads, so that the
# parallel paths run too.
limits=(-rss_limit_mb=1024 -malloc_limit_mb=512 -timeout=10 -max_len=131072 -close_fd_mask=1)
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-2}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export FILTER_FUZZ_FIXTURES=$fz/fixtures

show_reproducer() {
    local f=$1
    echo "reproducer: $f ($(stat -c %s "$f") bytes), base64:"
    head -c 4096 "$f" | base64
}

replay() {
    local t=$1 dir=$root/fuzz/regression/$t log
    [ -d "$dir" ] || return 0
    local files=("$dir"/*)
    [ -e "${files[0]}" ] || return 0
    log=$fz/logs/$t.replay.log
    if ! "$fz/fuzz_$t" "${limits[@]}" "${files[@]}" > "$log" 2>&1; then
        tail -n 40 "$log"
        echo "FAILED: fuzz_$t on its regression corpus"
        for f in "${files[@]}"; do
            "$fz/fuzz_$t" "${limits[@]}" "$f" > /dev/null 2>&1 || show_reproducer "$f"
        done
        return 1
    fi
    echo "fuzz_$t: regression corpus of ${#files[@]} input(s) replayed"
}

fuzz_one() {
    local t=$1 log corpus=$fz/corpus/$t artifacts=$fz/artifacts/$t/
    log=$fz/logs/$t.log
    mkdir -p "$corpus" "$artifacts"
    cp -n "$fz/seeds/$t/"* "$corpus/" 2>/dev/null || true
    if ! "$fz/fuzz_$t" "${limits[@]}" -max_total_time="$seconds" -artifact_prefix="$artifacts" \
            -print_final_stats=1 "$corpus" > "$log" 2>&1; then
        tail -n 60 "$log"
        echo "FAILED: fuzz_$t"
        for f in "$artifacts"*; do [ -f "$f" ] && show_reproducer "$f"; done
        return 1
    fi
    echo "fuzz_$t: $(awk '/stat::number_of_executed_units/ {print $2}' "$log") executions in $seconds s," \
        "corpus $(ls "$corpus" | wc -l) inputs"
}

mkdir -p "$fz/logs"
failed=0
for t in "${targets[@]}"; do
    replay "$t" || failed=1
done
running=0
for t in "${targets[@]}"; do
    fuzz_one "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done
exit $failed
