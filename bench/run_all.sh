#!/usr/bin/env bash
# Runs every benchmark against the bench build (make bench builds it first).
# Where the C yardsticks are at hand (../shared/bench, see common.sh), the
# figures are ratios against them, measured in the same run, since absolute
# times on shared machines vary; without them vorn is measured alone.
#
#   bench/run_all.sh          QUICK=1 bench/run_all.sh   (about a minute)
#
# It ends with one table of every figure (bench/table.py). What it prints is
# also kept, with each benchmark's raw output and the table (table.md), in
# bench/results/<date>-<time>/ (git-ignored).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench

RESULTS=bench/results/$(date +%Y%m%d-%H%M%S)
mkdir -p "$RESULTS"
exec > >(tee "$RESULTS/summary.txt") 2>&1
. bench/common.sh
export RESULTS QUICK

echo "vorn $(git rev-parse --short HEAD 2>/dev/null || echo '(no git)'), $(date -R)," \
     "$(nproc) CPUs allowed of $(nproc --all), $(uname -sr)${QUICK:+, quick pass}"
echo "yardsticks: ${yardsticks:-none (vorn alone)}"

if [ -x "$build/bench/json_bench" ]; then
  echo "== JSON codec"
  "$build/bench/json_bench" ${QUICK:+--benchmark_min_time=0.05} \
      --benchmark_out="$RESULTS/json_bench.json" --benchmark_out_format=json
fi
if [ -x "$build/bench/alloc_bench" ]; then
  echo "== heap allocations per request (in process)"
  "$build/bench/alloc_bench" --json="$RESULTS/alloc.json"
fi
for script in bench/server.sh bench/send.sh; do
  echo "== $script"
  "$script" "$build/vorn"
done
echo "== summary"
python3 bench/table.py "$RESULTS"
echo "results in $RESULTS (table.md: the table above), $SECONDS s"
