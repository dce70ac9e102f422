#!/usr/bin/env bash
# Runs each fuzz target for the given number of seconds (default 60).
#   fuzz/run.sh [SECONDS]
# Expects the "fuzz" preset built into build/fuzz (or $VORN_FUZZ_BUILD). The
# tracked seeds in fuzz/corpus/<target>/ are only read; what the fuzzer finds
# goes to fuzz/corpus-work/<target>/, and crash inputs beside it. A target's
# own libFuzzer flags, if any, are in fuzz/<target>.options.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${VORN_FUZZ_BUILD:-build/fuzz}
status=0

for seeds in fuzz/corpus/*/; do
  target=$(basename "$seeds")
  binary="$build/fuzz/${target}_fuzzer"
  if [[ ! -x "$binary" ]]; then
    echo "run.sh: $binary is missing; build the fuzz preset first" >&2
    exit 2
  fi
  work="fuzz/corpus-work/$target"
  mkdir -p "$work"
  dict=()
  [[ -f "fuzz/$target.dict" ]] && dict=(-dict="fuzz/$target.dict")
  own=()
  [[ -f "fuzz/$target.options" ]] && read -r -a own < "fuzz/$target.options"
  echo "== $target for ${seconds}s"
  # The first corpus directory receives new inputs; the seeds stay as they are.
  if ! "$binary" "$work" "$seeds" "${dict[@]}" "${own[@]}" \
      -max_total_time="$seconds" -max_len=32768 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="fuzz/corpus-work/$target-" -print_final_stats=1; then
    echo "run.sh: $target found a failing input; see fuzz/corpus-work/$target-*" >&2
    status=1
  fi
done
exit $status
