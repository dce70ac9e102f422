#!/usr/bin/env bash
# Runs every benchmark against the bench build (make bench builds it first).
# Figures are ratios against the C yardsticks of ../shared/bench, measured in
# the same run, since absolute times on shared machines vary.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench

if [ -x "$build/bench/json_bench" ]; then
  echo "== JSON codec"
  "$build/bench/json_bench"
fi
for script in bench/server.sh bench/send.sh; do
  if [ -x "$script" ]; then
    echo "== $script"
    "$script" "$build/vorn"
  fi
done
