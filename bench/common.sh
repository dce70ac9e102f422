# Sourced by the benchmark scripts: where the C yardsticks are, the QUICK
# knob, where results go, and the CPUs they may lay their processes out on.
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

# allowedCpus: the CPUs this process may run on (its affinity mask, as
# taskset or a cgroup set it), in order, separated by spaces.
allowedCpus() {
  python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))'
}

# cpuList START COUNT: a taskset list of COUNT of the allowed CPUs (the array
# `allowed`, from allowedCpus) from the START-th on.
cpuList() {
  local IFS=,
  echo "${allowed[*]:$1:$2}"
}

# canPin LIST: whether every CPU of the taskset list LIST is allowed and a
# process can be pinned to them; if not, says so in one line.
canPin() {
  local outside
  outside=$(python3 -c '
import os, sys
wanted = set()
for part in sys.argv[1].split(","):
    low, _, high = part.partition("-")
    wanted.update(range(int(low), int(high or low) + 1))
print(*sorted(wanted - os.sched_getaffinity(0)))' "$1" 2>/dev/null) || {
    echo "$(basename "$0"): cannot read the CPU list \"$1\"" >&2
    return 1
  }
  if [ -n "$outside" ]; then
    echo "$(basename "$0"): CPUs $1 are not all allowed here (outside the affinity mask: $outside; allowed: $(allowedCpus))" >&2
    return 1
  fi
  if ! taskset -c "$1" true 2>/dev/null; then
    echo "$(basename "$0"): cannot pin to CPUs $1 (taskset refused)" >&2
    return 1
  fi
}
