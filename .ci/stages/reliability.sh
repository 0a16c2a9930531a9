#!/usr/bin/env bash
# Reliability: the model, fault, full-disk and crash tests (release build, with the jxdb tool for
# repair), the bit flips against repair, each fuzz target for a bounded time, and the unit tests
# under valgrind memcheck.
#
#   bash .ci/stages/reliability.sh          the CI budget, well under 10 minutes on 2 cores
#   bash .ci/stages/reliability.sh --long   the long mode (also JXDB_RELIABILITY=long): 10^7
#                                           model operations, 1000 kills, an hour per fuzz
#                                           target, the whole suite under valgrind
# JXDB_FUZZ_TIME=SECONDS fuzzes each target for a time instead of the fixed CI run, JXDB_RELIABILITY_BUILD=DIR where the two
# builds go (default build: build/release as the release preset, build/fuzz); RELIABILITY.md
# lists the other knobs.
set -euo pipefail
cd "$(dirname "$0")/../.."

long=0
if [ "${1:-}" = "--long" ] || [ "${JXDB_RELIABILITY:-}" = "long" ]; then long=1; fi
if [ "$long" = 1 ]; then
  export JXDB_RELIABILITY=long
  fuzz_time=${JXDB_FUZZ_TIME:-3600}
else
  export JXDB_RELIABILITY=ci
  fuzz_time=${JXDB_FUZZ_TIME:-40}
fi
jobs=$(nproc)

# libFuzzer's runtime comes with the compiler-rt package that matches clang; valgrind is its own.
clang_major=$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
missing=()
for p in valgrind "libclang-rt-${clang_major}-dev"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

builds=${JXDB_RELIABILITY_BUILD:-build}
release=$builds/release
fuzzbuild=$builds/fuzz

echo "-- release build with the tests and the tool"
# The same settings as the release preset.
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJXDB_BUILD_TESTS=ON \
  -DJXDB_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$release" -j "$jobs"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Programs that run side by side, each with its own log: start_job NAME COMMAND... starts one
# (its log is $work/NAME.log); finish_jobs REPORT waits for them all in the order started, calls
# REPORT NAME STATUS for each, and fails when any of them failed.
job_names=()
job_pids=()
start_job() {
  local name=$1
  shift
  "$@" >"$work/$name.log" 2>&1 &
  job_pids+=($!)
  job_names+=("$name")
}
finish_jobs() {
  local report=$1 failed=0 i status
  for i in "${!job_pids[@]}"; do
    status=0
    wait "${job_pids[$i]}" || status=$?
    "$report" "${job_names[$i]}" "$status"
    [ "$status" = 0 ] || failed=1
  done
  job_names=()
  job_pids=()
  return "$failed"
}

echo "-- model, fault, full-disk and crash tests"
# In shards side by side (GoogleTest's own split of the cases): the kill loops wait on syncs more
# than they compute. One log per shard.
shards=$(( jobs < 2 ? 2 : (jobs > 4 ? 4 : jobs) ))
for ((shard = 0; shard < shards; shard++)); do
  start_job "reliability-$shard" env GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard \
    "$release/tests/reliability_tests" --gtest_brief=1
done
report_shard() {
  grep -E '^\[ figures|FAILED|SKIPPED' "$work/$1.log" || true
  [ "$2" = 0 ] || cat "$work/$1.log"
}
finish_jobs report_shard || exit 1

echo "-- bit flips against repair"
# Trials of 1 to 8 flipped bits in a file the tool made, each repaired, checked and exported
# (tests/tools/BitFlipRepairTest.cpp): the stage's budget, over the whole file and dense.
start_job bitflip "$release/tests/tools/tool_tests" --gtest_brief=1 \
  --gtest_filter='BitFlipRepairTest.*'
start_job bitflip-dense env JXDB_BITFLIP_DENSE=1 "$release/tests/tools/tool_tests" \
  --gtest_brief=1 --gtest_filter='BitFlipRepairTest.*'
finish_jobs report_shard || exit 1

echo "-- fuzz targets"
cmake -S . -B "$fuzzbuild" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DJXDB_BUILD_FUZZERS=ON -DJXDB_BUILD_TESTS=OFF \
  -DJXDB_BUILD_TOOLS=OFF -DJXDB_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$fuzzbuild" -j "$jobs"
fuzzbin=$(cd "$fuzzbuild/fuzz" && pwd)
# One target: fuzzes it; its status is the fuzzer's.
fuzz_one() {
  local target=$1 max_len treeonly=() budget fuzz_runs
  # Programs and names gain little from long inputs but lose speed.
  case $target in file | tree_api) max_len=16384 ;; program) max_len=1100 ;; *) max_len=2048 ;; esac
  # The tree API over damaged files leaves out the calls that allocate or free in the store,
  # whose free-space lists are not yet hardened against damage (fuzz/tree_api_fuzzer.cpp).
  [ "$target" = tree_api ] && treeonly=(env JXDB_FUZZ_TREE_ONLY=1)
  # In CI the run is fixed (seed and count of inputs), so a submission passes or fails alike on
  # every machine; the long mode, or JXDB_FUZZ_TIME, fuzzes for a time with a fresh seed.
  budget=(-max_total_time="$fuzz_time")
  if [ "$long" = 0 ] && [ -z "${JXDB_FUZZ_TIME:-}" ]; then
    case $target in file) fuzz_runs=60000 ;; program) fuzz_runs=800 ;; tree_api) fuzz_runs=20000 ;;
      *) fuzz_runs=5000 ;; esac
    budget=(-seed=1 -runs="$fuzz_runs")
  fi
  mkdir -p "$work/$target" "$work/artifacts-$target"
  cp fuzz/corpus/$target/* "$work/$target/"
  cd "$work/artifacts-$target" &&
    "${treeonly[@]}" "$fuzzbin/fuzz_$target" "${budget[@]}" -max_len="$max_len" \
      -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts-$target/" "$work/$target"
}
# The targets side by side (each fuzzer runs one thread).
for target in file program tree_names tree_api; do
  start_job "$target" fuzz_one "$target"
done
report_fuzz() {
  local target=$1 runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
  echo "fuzz_$target: ${runs:-?} executions, $(ls "$work/$target" | wc -l) inputs in the corpus"
  if [ "$2" != 0 ]; then
    tail -n 60 "$work/$target.log"
    echo "fuzz_$target found a crash: $(ls "$work/artifacts-$target")"
    mkdir -p "$fuzzbuild/findings" && cp "$work/artifacts-$target"/* "$fuzzbuild/findings/" || true
  fi
}
finish_jobs report_fuzz || exit 1

echo "-- valgrind memcheck"
memcheck=(valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect,possible
  --errors-for-leak-kinds=definite,indirect,possible --suppressions=.ci/stages/valgrind.supp)
# The programs run side by side (valgrind runs one thread at a time), each with its own log.
memcheck_start() {
  local name=$1
  shift
  start_job "memcheck-$name" "${memcheck[@]}" "$@"
}
# The trees of 10^6 levels run natively in the release and sanitizer builds; under valgrind they
# would take most of the budget, so CI leaves them out there (the long mode runs them).
deep_filter=()
[ "$long" = 1 ] || deep_filter=(--gtest_filter='-TreeDeepTest.*')
for program in common_tests database_tests treedatabase_tests; do
  [ -x "$release/tests/$program" ] || continue
  if [ "$program" = treedatabase_tests ]; then
    memcheck_start "$program" "$release/tests/$program" --gtest_brief=1 "${deep_filter[@]}"
  elif [ "$program" = common_tests ]; then
    # A race of two threads, which valgrind runs one at a time: it runs natively elsewhere.
    memcheck_start "$program" "$release/tests/$program" --gtest_brief=1 \
      --gtest_filter='-SnapshotStorageTest.AClaimNeverFailsUnderProbes'
  else
    memcheck_start "$program" "$release/tests/$program" --gtest_brief=1
  fi
done
# The reliability tests under valgrind: in CI the model, fault and bad-state tests with a small
# budget; in the long mode all of them with the quick budget.
if [ "$long" = 1 ]; then
  JXDB_RELIABILITY= memcheck_start reliability_tests "$release/tests/reliability_tests" \
    --gtest_brief=1
else
  JXDB_RELIABILITY_OPS=1500 JXDB_RELIABILITY_FAULT_OPS=600 memcheck_start reliability_tests \
    "$release/tests/reliability_tests" --gtest_brief=1 --gtest_filter='ModelTest.*:Points/*:Calls/*'
fi
report_memcheck() {
  if [ "$2" = 0 ]; then
    echo "${1#memcheck-}"
  else
    cat "$work/$1.log"
    echo "valgrind memcheck failed: ${1#memcheck-}"
  fi
}
finish_jobs report_memcheck || exit 1
echo "reliability passed"
