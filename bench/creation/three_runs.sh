#!/bin/sh
# Three runs of the Create USB comparisons, for bench/README.md: the fast
# stand-in drive (generated 2 and 4 GiB, many files, road fixture) and the
# slow one (a stick's 30 MB/s), each with and without the eager write-back.
# Prints each run's summary lines with the load at its start and end; each
# run's whole output stays in <logs>/run-N.txt. VELNO_BENCH_ONLY= (empty) adds
# the Create ISO comparisons.
# Usage (as root, on a quiet machine): bench/creation/three_runs.sh <build> [work folder] [logs folder]
# About half an hour a run (an hour with Create ISO); the work folder needs
# about 20 GiB free.
set -eu
export VELNO_BENCH_ONLY="${VELNO_BENCH_ONLY-usb}"
build=${1:?usage: three_runs.sh <build> [work folder] [logs folder]}
work=${2:-/var/tmp/velno-creation-bench}
logs=${3:-creation-bench-runs}
mkdir -p "$logs"
for n in 1 2 3; do
  echo "== run $n, load at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
  "$build/bench/creation/velno_creation_bench" 2,4 "$work" > "$logs/run-$n.txt" 2>&1 || {
    echo "run $n failed:"; tail -n 5 "$logs/run-$n.txt"; exit 1; }
  sed -n '/^$/,$p' "$logs/run-$n.txt" | sed '/^$/d'
done
