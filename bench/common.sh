# Sourced by the benchmark scripts: where the C yardsticks are, the QUICK
# knob, and where results go.
#
#   YARDSTICKS  the folder of limit-server.c and send.c (default
#               ../shared/bench beside the clone); where they are missing,
#               vorn is measured alone and its figures are absolute
#   QUICK=1     every benchmark once and briefly: the one-minute pass
#   RESULTS     a folder for each benchmark's raw output (run_all.sh makes
#               one under bench/results/); empty: nothing is kept

QUICK=${QUICK:-}
[ "$QUICK" = 0 ] && QUICK=
RESULTS=${RESULTS:-}

yardsticks=${YARDSTICKS:-../shared/bench}
if [ -f "$yardsticks/limit-server.c" ] && [ -f "$yardsticks/send.c" ]; then
  yardsticks=$(readlink -f "$yardsticks")
else
  if [ -z "${VORN_BENCH_ALONE_TOLD:-}" ]; then
    echo "no C yardsticks in $yardsticks (limit-server.c, send.c): measuring vorn alone, absolute figures"
    export VORN_BENCH_ALONE_TOLD=1
  fi
  yardsticks=
fi

# Each server runs in a network namespace of its own, which takes root.
if [ "$(id -u)" != 0 ]; then
  echo "$(basename "$0"): needs root, for network namespaces of its own (unshare -n)" >&2
  exit 2
fi

# keepResult NAME: standard input to $RESULTS/NAME, and on to standard output.
keepResult() {
  if [ -n "$RESULTS" ]; then tee -a "$RESULTS/$1"; else cat; fi
}
