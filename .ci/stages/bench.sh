#!/usr/bin/env bash
# Benchmark smoke test: builds the benchmarks in release mode and runs every workload once on
# tiny inputs. No time is looked at; the run fails only when it cannot build or run, or when an
# engine reads back other values or paths than were written.
set -euo pipefail
cd "$(dirname "$0")/../.."
JXDB_BENCH_BUILD=build/bench-smoke bench/run --n=300 --grow=4096,1048576 --repeat=1 --tree-limit=500
# The import against tar, one round on a small tree (the tool from build/release).
RUNS=1 JXDB_IMPORT_BENCH_DIR=build/import-smoke bench/import/run docs
# The readers' benchmarks, as small: they fail when a reader cannot read, a Refresh after a
# commit sees nothing new, or a snapshot reads other values or paths than the closed file.
export JXDB_BENCH_BUILD=build/bench-smoke JXDB_BENCH_DIR=build/bench-smoke/data
bench/readers durable --count 20,200 --batches 1,100 --readers 0,1 --repeat 1 >/dev/null
bench/readers start --count 1000 --samples 50 --repeat 1 >/dev/null
bench/readers lookups --count 2000 --repeat 1 --tree-limit 500 >/dev/null
