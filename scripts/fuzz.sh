#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build (make fuzz builds build-fuzz), each from
# a copy of its committed corpus.
#   scripts/fuzz.sh [build-dir]      FUZZ_SECONDS of fuzzing per target (default 60)
#   FUZZ_RUNS=10000000               a number of executions per target instead
#   FUZZ_TARGETS="name ..."          only these targets (names as in fuzz_targets.txt)
#   FUZZ_JOBS=N                      targets run side by side (default 1)
# The inputs a run keeps stay in <build-dir>/fuzz/<name>/corpus for the next run;
# a fault leaves its input beside it (crash-*, leak-*, timeout-*, oom-*) and the
# script fails. Replay one with: <program> <file>.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
list=$build/fuzz_targets.txt
if [ ! -f "$list" ]; then
  echo "fuzz: $list is missing: build with make fuzz first" >&2
  exit 2
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [ -n "${FUZZ_RUNS:-}" ]; then limit=(-runs="$FUZZ_RUNS"); else limit=(-max_total_time="${FUZZ_SECONDS:-60}"); fi

run_one() {
  local name=$1 program=$2 corpus=$3 maxlen=$4
  local work=$build/fuzz/$name
  mkdir -p "$work/corpus"
  cp -n "$corpus"/* "$work/corpus/" 2>/dev/null || true
  # The target's own files (decoded pictures, recordings) go to its folder.
  (cd "$work" && "$program" -max_len="$maxlen" -timeout=60 -rss_limit_mb=3072 \
     -print_final_stats=1 "${limit[@]}" corpus >"log.txt" 2>&1)
  local rc=$?
  local execs
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/log.txt" | grep -o '[0-9]*$')
  if [ $rc -eq 0 ]; then
    echo "fuzz: $name: ${execs:-?} executions, no fault"
  else
    echo "fuzz: $name: FAULT after ${execs:-?} executions (exit $rc); see $work/log.txt" >&2
    grep -m1 -A12 'ERROR\|runtime error\|deadly signal' "$work/log.txt" >&2 || tail -20 "$work/log.txt" >&2
  fi
  return $rc
}

failed=0
pids=()
while read -r name program corpus maxlen; do
  [ -n "$name" ] || continue
  if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  run_one "$name" "$program" "$corpus" "$maxlen" &
  pids+=($!)
  if [ ${#pids[@]} -ge "${FUZZ_JOBS:-1}" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done <"$list"
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit $failed
