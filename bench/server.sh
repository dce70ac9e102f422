#!/usr/bin/env bash
# The message server against the C yardstick (limit-server.c, see common.sh)
# in its two ways of storing (a message at a time, and --coalesce), in the
# same run, for 2, 4 and 8 server CPUs (those that fit beside the load in the
# CPUs this may use). Each server runs in a fresh working directory inside a
# network namespace of its own, pinned with taskset to the server CPUs; the
# load runs in that namespace on 4 other CPUs (more for a count above 4, see
# below). Storing is on. Without the yardstick, vorn alone. One measurement
# is one run of bench/server_load.py:
#
#   load       wrk -t min(l,c) -c c with bench/post.lua for c in CONNECTIONS
#              (l: the number of load CPUs),
#              and with 4 KiB messages and with 10,000 user names at 256,
#              ROUNDS times each (the median counts): req/s, p99, CPU time per
#              request, answered against stored, drain time after SIGTERM
#   syscalls   the same load at 256 connections under perf stat
#   idle       RSS per idle connection (silent, then after one post on each)
#              and a new client's post latency beside them
#   bigbody    peak RSS while one message of BIG_BODY bytes is taken, and
#              the rate it is taken in at
# (idle and bigbody against the per-message yardstick only).
#
# Every result is one JSON line in $RESULTS/server.jsonl; bench/table.py
# makes the table of them (run_all.sh does; alone, this script prints it).
#
#   bench/server.sh [path/to/vorn]      (or VORN=...; default build/bench/vorn,
#                                        then build/release/vorn)
# Knobs: CPU_COUNTS, CONNECTIONS, ROUNDS, DURATION (wrk seconds),
# SYSCALL_DURATION, SYSCALL_EVENTS (all, short or strace), IDLE_CONNECTIONS, POSTS,
# BIG_BODY (bytes), LOAD_CPUS; QUICK=1 (see common.sh) picks the short ones.
# Needs root (unshare -n), wrk, perf (or strace), gcc, python3, util-linux.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
. bench/common.sh

vorn=${1:-${VORN:-}}
if [ -z "$vorn" ]; then
  for candidate in build/bench/vorn build/release/vorn; do
    if [ -x "$candidate" ]; then vorn=$candidate; break; fi
  done
fi
[ -n "$vorn" ] && [ -x "$vorn" ] || { echo "server.sh: no vorn binary (give its path)" >&2; exit 2; }
vorn=$(readlink -f "$vorn")

if [ -n "$QUICK" ]; then
  # About 40 seconds: the middle CPU count, one short round per connection
  # count, the short tracepoint list (see server_load.py), 10,000 idle
  # connections only, a quarter of the large body.
  CPU_COUNTS=${CPU_COUNTS:-4} ROUNDS=${ROUNDS:-1} DURATION=${DURATION:-3}
  SYSCALL_DURATION=${SYSCALL_DURATION:-2} SYSCALL_EVENTS=${SYSCALL_EVENTS:-short}
  IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-10000} POSTS=${POSTS:-100} BIG_BODY=${BIG_BODY:-$((256 << 20))}
fi
CPU_COUNTS=${CPU_COUNTS:-"2 4 8"}
CONNECTIONS=${CONNECTIONS:-"1 16 256"}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
SYSCALL_DURATION=${SYSCALL_DURATION:-5}
SYSCALL_EVENTS=${SYSCALL_EVENTS:-all}
IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-"10000 50000"}
POSTS=${POSTS:-200}
BIG_BODY=${BIG_BODY:-$((1 << 30))}

# Everything runs on the CPUs this shell may use (its affinity mask, which
# need not start at 0 nor be contiguous). The server gets the first n of
# them; the load the 4 after the largest count, the same for every count up
# to 4. Four load CPUs keep no more than about five server CPUs busy, so a
# larger count has its load widened to as many CPUs as it has, or as the
# mask has left after the largest count. A mask too small for that gets one
# count, half of it, and the load shares what is left.
read -ra allowed <<< "$(allowedCpus)"
cpus=${#allowed[@]}
counts=() notes=()
for n in $CPU_COUNTS; do
  if [ $((n + 4)) -le "$cpus" ]; then counts+=("$n"); else notes+=("$n server CPUs do not fit beside 4 load CPUs in the $cpus CPUs this may use (${allowed[*]})"); fi
done
if [ ${#counts[@]} -eq 0 ]; then
  counts=($((cpus > 1 ? cpus / 2 : 1)))
fi
largest=${counts[-1]}
given_load=${LOAD_CPUS:-}  # a caller's LOAD_CPUS holds for every count
if [ -z "${LOAD_CPUS:-}" ]; then
  if [ $((largest + 4)) -le "$cpus" ]; then
    LOAD_CPUS=$(cpuList "$largest" 4)
  elif [ "$largest" -lt "$cpus" ]; then
    LOAD_CPUS=$(cpuList "$largest" $((cpus - largest))); notes+=("fewer than 4 load CPUs: $LOAD_CPUS")
  else
    LOAD_CPUS=$(cpuList 0 "$cpus"); notes+=("the load shares the server's CPUs")
  fi
fi
canPin "$LOAD_CPUS" || exit 2
canPin "$(cpuList 0 "$largest")" || exit 2

# loadCpusFor N: the load's CPUs for N server CPUs.
loadCpusFor() {
  local n=$1 spare=$((cpus - largest))
  if [ -n "$given_load" ] || [ "$n" -le 4 ] || [ "$spare" -le 4 ]; then
    echo "$LOAD_CPUS"
  else
    cpuList "$largest" $((n < spare ? n : spare))
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export BENCH_WORK=$work  # the servers' working directories go here
out=${RESULTS:-$work}
mkdir -p "$out"
results=$out/server.jsonl
: > "$results"

# The servers measured, in this order: name, binary, flags for server_load.py
# (words). The yardstick runs twice: storing each message with its own open,
# write and close, and coalescing what a storing thread takes at once.
names=() binaries=() flags=()
if [ -n "$yardsticks" ]; then
  gcc -O2 -pthread -o "$work/limit-server" "$yardsticks/limit-server.c"
  # It has no SIGTERM handler: what it stored is counted once its files
  # stop growing.
  names+=(limit-server) binaries+=("$work/limit-server") flags+=(--no-sigterm)
  if grep -q -- '--coalesce' "$yardsticks/limit-server.c"; then
    names+=(limit-coalesce) binaries+=("$work/limit-server") flags+=("--no-sigterm --server-arg=--coalesce")
  else
    notes+=("this limit-server.c has no --coalesce: the targets against the coalescing yardstick are not judged")
  fi
fi
names+=(vorn) binaries+=("$vorn") flags+=("")

# System calls are counted by perf's tracepoints where the kernel lets
# perf have them (tracefs, perf_event_paranoid), else by strace.
if [ "$SYSCALL_EVENTS" != strace ] && ! perf stat -e syscalls:sys_enter_write true >/dev/null 2>&1; then
  notes+=("perf cannot count the syscall tracepoints here: system calls counted with strace -c -f, which slows the server")
  SYSCALL_EVENTS=strace
fi

# A pass narrowed by the knobs (other than QUICK) says so in the table.
reduced=
[ "$CPU_COUNTS $CONNECTIONS $ROUNDS $DURATION $SYSCALL_EVENTS $IDLE_CONNECTIONS $BIG_BODY" = \
  "2 4 8 1 16 256 3 10 all 10000 50000 $((1 << 30))" ] || [ -n "$QUICK" ] || reduced=1

hard_files=$(ulimit -Hn)
[ "$hard_files" = unlimited ] && hard_files=1048576

python3 - "$out/server-meta.json" <<PY
import json, sys
notes = [n for n in """$(printf '%s\n' "${notes[@]+"${notes[@]}"}")""".splitlines() if n]
json.dump({"cpu_counts": [int(n) for n in "${counts[*]}".split()], "load_cpus": "$LOAD_CPUS", "machine_cpus": $cpus,
           "load_cpus_by_count": {n: l for n, l in (p.split("=") for p in "$(for n in "${counts[@]}"; do printf '%s=%s ' "$n" "$(loadCpusFor "$n")"; done)".split())},
           "allowed_cpus": "$(cpuList 0 "$cpus")",
           "connections": [int(c) for c in "$CONNECTIONS".split()], "rounds": $ROUNDS, "duration": $DURATION,
           "syscall_duration": $SYSCALL_DURATION, "syscall_events": "$SYSCALL_EVENTS",
           "idle_connections": [int(c) for c in "$IDLE_CONNECTIONS".split()], "posts": $POSTS,
           "big_body": $BIG_BODY, "hard_files": $hard_files, "servers": "${names[*]}".split(),
           "yardstick": bool("$yardsticks"), "reduced": bool("$reduced"), "coalescing": "limit-coalesce" in "${names[*]}".split(), "quick": bool("$QUICK"), "notes": notes},
          open(sys.argv[1], "w"), indent=1)
PY

# measure NAME_INDEX CPU_COUNT MODE [ARGS...]: one run in a namespace of its
# own; its line of text goes to standard output, its JSON to $results.
measure() {
  local i=$1 n=$2 mode=$3
  shift 3
  printf '%s CPUs  %-8s %-15s %s: ' "$n" "$mode" "${names[$i]}" "$*"
  # shellcheck disable=SC2086  # flags[i] is a few words without spaces in them
  unshare -n python3 bench/server_load.py "$mode" --server "${binaries[$i]}" ${flags[$i]} \
      --cpus "$(cpuList 0 "$n")" --load-cpus "$(loadCpusFor "$n")" --out "$results" \
      --tag server="${names[$i]}" --tag cpus="$n" "$@"
}

# The servers that take part in a figure besides vorn: "all", or the
# per-message yardstick only (where the figure is judged against it).
serversFor() {
  for i in "${!names[@]}"; do
    [ "$1" = all ] || [ "${names[$i]}" != limit-coalesce ] && echo "$i"
  done
}

echo "server CPUs: ${counts[*]} (the first of ${allowed[*]}), load CPUs$(for n in "${counts[@]}"; do printf ' %s' "$(loadCpusFor "$n")"; done); connections $CONNECTIONS;" \
     "$ROUNDS round(s) of ${DURATION}s; storing on$([ ${#notes[@]} -eq 0 ] || printf '; %s' "${notes[@]}")"
for n in "${counts[@]}"; do
  # The workloads: 40-byte messages over 8 names at every connection count,
  # then 4 KiB messages and 10,000 names at 256 connections.
  for workload in "small $CONNECTIONS" "4k 256" "10k 256"; do
    read -r kind conns <<< "$workload"
    case $kind in
      small) post=() ;;
      4k) post=(--message-bytes 4096) ;;
      10k) post=(--names 10000) ;;
    esac
    for c in $conns; do
      for round in $(seq "$ROUNDS"); do
        # The servers take turns within a round, so a slow patch of the
        # machine falls on all of them; each round another one goes first,
        # so that none always runs after the others' files were written.
        for k in "${!names[@]}"; do
          i=$(((k + round - 1) % ${#names[@]}))
          measure "$i" "$n" load --connections "$c" --duration "$DURATION" "${post[@]+"${post[@]}"}" \
              --tag round="$round" --tag workload="$kind"
        done
      done
    done
  done
  for i in "${!names[@]}"; do
    measure "$i" "$n" syscalls --connections 256 --duration "$SYSCALL_DURATION" --syscalls "$SYSCALL_EVENTS"
  done
  for count in $IDLE_CONNECTIONS; do
    # The server and the client each hold one descriptor per connection.
    if [ $((count + 1024)) -gt "$hard_files" ]; then
      echo "$n CPUs  idle     $count connections: skipped, the hard descriptor limit is $hard_files"
      printf '{"mode": "idle", "connections": %s, "cpus": "%s", "skipped": "the hard descriptor limit is %s, raising it takes CAP_SYS_RESOURCE"}\n' \
          "$count" "$n" "$hard_files" >> "$results"
      continue
    fi
    for i in $(serversFor per-message); do
      measure "$i" "$n" idle --connections "$count" --posts "$POSTS"
    done
  done
  for i in $(serversFor per-message); do
    measure "$i" "$n" bigbody --size "$BIG_BODY"
  done
done

[ -n "$RESULTS" ] || python3 bench/table.py "$out"
