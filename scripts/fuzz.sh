#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, ASan + UBSan) and runs
# each for SECONDS (default 60) on a working copy of its seeds in
# build/fuzz/corpus-work/TARGET, once per random seed. Prints per run the
# executions, the coverage (cov/ft of libFuzzer's final stats) and any fault
# with its input; exits non-zero when a run crashed, hung, leaked or ran out
# of memory. Every run has 512 MB of memory and no single allocation of that
# size: an input that makes a decoder take far more than its own size fails.
#
#   scripts/fuzz.sh [-j N] [-n SEEDS] [-s FIRST] [-D] [SECONDS] [TARGET...]
#     -j  runs at once (default 1)
#     -n  random seeds per target (default 1), FIRST, FIRST+1, ... (-s, default 1)
#     -D  do not install the build's packages first (they are already there)
#
# Targets run inside a private network namespace: none of them may reach the
# network, and this makes sure of it.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=1
SEEDS=1
FIRST_SEED=1
DEPS=1
while getopts "j:n:s:Dh" opt; do
  case "$opt" in
    j) JOBS="$OPTARG" ;;
    n) SEEDS="$OPTARG" ;;
    s) FIRST_SEED="$OPTARG" ;;
    D) DEPS=0 ;;
    *) sed -n '2,17p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
SECS="${1:-60}"
shift || true

if [ "$DEPS" -eq 1 ]; then scripts/install-deps.sh; fi
scripts/build.sh fuzz

BUILD=build/fuzz
WORK="$BUILD/corpus-work"
LOGS="$BUILD/fuzz-logs"
FAULTS="$BUILD/fuzz-faults"
mkdir -p "$WORK" "$LOGS" "$FAULTS"

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then mapfile -t targets <"$BUILD/fuzz-targets.txt"; fi
for t in "${targets[@]}"; do
  if [ ! -x "$BUILD/fuzz/fuzz_$t" ]; then
    echo "fuzz: no target \"$t\" (known: $(tr '\n' ' ' <"$BUILD/fuzz-targets.txt"))" >&2
    exit 2
  fi
done

UNSHARE=(unshare --net)
if [ "$(id -u)" -ne 0 ]; then UNSHARE+=(--map-root-user); fi

if [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer; fi
# A small quarantine of freed memory: its default (256 MB) alone would take
# half of a run's memory limit.
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0:quarantine_size_mb=32"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$(pwd)/tests/sanitizers/lsan.supp:print_suppressions=0"

# Memory per run, in MB: the whole process, and any one allocation.
LIMIT_MB=512

run_one() {
  local t="$1" seed="$2" corpus="$WORK/$1" log="$LOGS/$1.seed$2.log"
  mkdir -p "$corpus"
  # Seeds and regressions join what earlier runs found (no file is replaced).
  for kind in corpus regress; do
    if [ -d "fuzz/$kind/$t" ]; then cp -n "fuzz/$kind/$t"/* "$corpus"/ 2>/dev/null || true; fi
  done
  local opts=()
  if [ -f "fuzz/options/$t" ]; then mapfile -t opts < <(grep -v '^#' "fuzz/options/$t" | grep -v '^$'); fi
  rm -f "$FAULTS/$t-seed$seed"-*
  # -close_fd_mask=3: the product's own chatter is dropped; libFuzzer and the
  # sanitizers keep reporting on a copy of standard error.
  set +e
  "${UNSHARE[@]}" -- "$BUILD/fuzz/fuzz_$t" -max_total_time="$SECS" -timeout=25 -seed="$seed" \
    -rss_limit_mb="$LIMIT_MB" -malloc_limit_mb="$LIMIT_MB" -print_final_stats=1 -close_fd_mask=3 \
    -artifact_prefix="$FAULTS/$t-seed$seed-" "${opts[@]}" "$corpus" >"$log" 2>&1
  local rc=$?
  set -e
  echo "$rc" >"$log.rc"
}

# Seed by seed, so that every target has had one seed before any has two;
# at most JOBS runs at once.
runs=()
for ((seed = FIRST_SEED; seed < FIRST_SEED + SEEDS; seed++)); do
  for t in "${targets[@]}"; do runs+=("$t $seed"); done
done
running=0
for run in "${runs[@]}"; do
  read -r t seed <<<"$run"
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "fuzz: $t seed $seed for ${SECS}s"
  run_one "$t" "$seed" &
  running=$((running + 1))
done
wait || true

failed=0
printf '\n%-18s %5s %12s %8s %8s  %s\n' target seed executions cov ft result
for run in "${runs[@]}"; do
  read -r t seed <<<"$run"
  log="$LOGS/$t.seed$seed.log"
  rc=$(cat "$log.rc" 2>/dev/null || echo "?")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  # A run that ended before its first status line has none (and no figures).
  stats=$(grep -E '^#[0-9]+' "$log" | grep -E 'cov: [0-9]+' | tail -1 || true)
  cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$stats")
  ft=$(sed -n 's/.*ft: \([0-9]*\).*/\1/p' <<<"$stats")
  result="ok"
  if [ "$rc" != "0" ]; then
    failed=1
    what=$(grep -m1 -E '^==[0-9]+==ERROR|^SUMMARY|runtime error|ALARM|out-of-memory|deadly signal' "$log" || true)
    input=$(sed -n 's/.*Test unit written to \(.*\)/\1/p' "$log" | tail -1)
    result="FAULT (exit $rc): ${what:-see $log}${input:+ -> $input}"
  fi
  printf '%-18s %5s %12s %8s %8s  %s\n' "$t" "$seed" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: a target failed; its log is in $LOGS/, its input in $FAULTS/" >&2
  echo "fuzz: fix the decoder, then keep the input as fuzz/regress/TARGET/NAME (the unit tests replay it)" >&2
fi
exit "$failed"
