#!/usr/bin/env bash
# Message server against the C yardstick (limit-server.c, see common.sh), in
# the same run: requests per second at 256 connections with storing on, and
# memory per idle connection. Without the yardstick, vorn alone. Each server
# runs in a fresh working directory inside a network namespace of its own,
# pinned to the same CPUs; the load (bench/post.lua) runs in that namespace
# on other CPUs.
#
#   bench/server.sh [path/to/vorn]      (or VORN=...; default build/bench/vorn,
#                                        then build/release/vorn)
# Knobs: SERVER_CPUS, LOAD_CPUS (taskset lists), DURATION (wrk seconds),
# ROUNDS (each server is run this many times, the best run counts),
# IDLE_CONNECTIONS; QUICK=1 (see common.sh) shortens them.
# Needs root (unshare -n), wrk, gcc, python3, iproute2 (ss), util-linux.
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

cpus=$(nproc)
if [ -z "${SERVER_CPUS:-}" ] || [ -z "${LOAD_CPUS:-}" ]; then
  if [ "$cpus" -ge 12 ]; then
    SERVER_CPUS=0-7; LOAD_CPUS=8-11
  elif [ "$cpus" -ge 2 ]; then
    half=$((cpus / 2))
    SERVER_CPUS=0-$((half - 1)); LOAD_CPUS=$half-$((cpus - 1))
  else
    SERVER_CPUS=0; LOAD_CPUS=0
  fi
fi
if [ -n "$QUICK" ]; then
  DURATION=${DURATION:-3}; ROUNDS=${ROUNDS:-1}; IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-2000}
fi
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-1}
IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-10000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The servers measured, in this order: name and binary.
names=() binaries=()
if [ -n "$yardsticks" ]; then
  gcc -O2 -pthread -o "$work/limit-server" "$yardsticks/limit-server.c"
  names+=(limit-server) binaries+=("$work/limit-server")
fi
names+=(vorn) binaries+=("$vorn")

# Runs one server binary under load in a namespace of its own; prints the
# RESULT line of post.lua.
measureThroughput() {
  local binary=$1 dir
  dir=$(mktemp -d "$work/run.XXXX")
  unshare -n bash -s "$binary" "$dir" "$SERVER_CPUS" "$LOAD_CPUS" "$DURATION" "$repo" <<'INNER'
set -euo pipefail
binary=$1 dir=$2 server_cpus=$3 load_cpus=$4 duration=$5 repo=$6
ip link set lo up
ulimit -n 65536 2>/dev/null || true
cd "$dir"
taskset -c "$server_cpus" "$binary" --server 2>/dev/null &
server=$!
for _ in $(seq 200); do
  ss -ltn | grep -q ':6969 ' && break
  sleep 0.05
done
taskset -c "$load_cpus" wrk -t4 -c256 -d"${duration}s" -s "$repo/bench/post.lua" \
    http://127.0.0.1:6969/msg | grep '^RESULT' | tr -d '\n'
kill -KILL "$server"
wait "$server" 2>/dev/null || true
# What reached the files by then: storing was really on.
echo " stored=$(cat "$dir"/*.messages.log 2>/dev/null | wc -l)"
INNER
  rm -rf "$dir"
}

# RSS of a server before and after it holds IDLE_CONNECTIONS connections that
# send nothing; prints the growth in bytes per connection.
measureIdleMemory() {
  local binary=$1 dir
  dir=$(mktemp -d "$work/idle.XXXX")
  unshare -n bash -s "$binary" "$dir" "$SERVER_CPUS" "$IDLE_CONNECTIONS" <<'INNER'
set -euo pipefail
binary=$1 dir=$2 server_cpus=$3 count=$4
ip link set lo up
ulimit -n $((count + 1024))
cd "$dir"
taskset -c "$server_cpus" "$binary" --server 2>/dev/null &
server=$!
for _ in $(seq 200); do
  ss -ltn | grep -q ':6969 ' && break
  sleep 0.05
done
python3 - "$server" "$count" <<'PY'
import socket, sys, time
pid, count = int(sys.argv[1]), int(sys.argv[2])
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
# Warm up: one connection that posts, so the first-use allocations are paid.
s = socket.create_connection(("127.0.0.1", 6969))
s.sendall(b'POST /msg HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}')
s.recv(4096)
s.close()
time.sleep(0.5)
before = rss()
conns = []
for _ in range(count):
    conns.append(socket.create_connection(("127.0.0.1", 6969)))
# The server has accepted them all once a request on a fresh connection is
# answered (it accepts in order), then give the loops a moment to settle.
probe = socket.create_connection(("127.0.0.1", 6969))
probe.settimeout(30)
probe.sendall(b'OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n')
probe.recv(4096)
deadline = time.time() + 10
last = rss()
while time.time() < deadline:
    time.sleep(0.5)
    now = rss()
    if now == last:
        break
    last = now
after = rss()
print(f"{(after - before) / count:.0f}")
PY
kill -KILL "$server"
wait "$server" 2>/dev/null || true
INNER
  rm -rf "$dir"
}

requestsPerSecond() {  # RESULT line -> req/s; the line goes to stderr for the record
  # Not `tee /dev/stderr`: reopening stderr by name truncates it when it is
  # a file, and the figures logged before would be lost.
  awk '{ print > "/dev/stderr" } { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } }
       END { if (v["duration_us"] > 0) printf "%.0f\n", v["requests"] / (v["duration_us"] / 1e6); else print 0 }'
}

best() { sort -n | tail -1; }

echo "server CPUs $SERVER_CPUS, load CPUs $LOAD_CPUS, wrk -t4 -c256 -d${DURATION}s, $ROUNDS round(s)"
declare -A rps
for i in "${!names[@]}"; do
  runs=()
  for _ in $(seq "$ROUNDS"); do
    runs+=("$(measureThroughput "${binaries[$i]}" | keepResult "wrk-${names[$i]}.txt" | requestsPerSecond)")
  done
  rps[${names[$i]}]=$(printf '%s\n' "${runs[@]}" | best)
  printf '%-13s %s req/s (runs: %s)\n' "${names[$i]}:" "${rps[${names[$i]}]}" "${runs[*]}"
done
if [ -n "$yardsticks" ]; then
  awk -v v="${rps[vorn]}" -v l="${rps[limit-server]}" \
      'BEGIN { if (l > 0) printf "ratio vorn/limit: %.2f (aim: at least 0.80)\n", v / l }'
fi

idle=()
for i in "${!names[@]}"; do
  idle+=("${names[$i]} $(measureIdleMemory "${binaries[$i]}" | keepResult "idle-${names[$i]}.txt") B")
done
printf -v idle_list '%s, ' "${idle[@]}"
echo "memory per idle connection ($IDLE_CONNECTIONS connections, RSS growth):" \
     "${idle_list%, } (aim: at most 2048 B)"
