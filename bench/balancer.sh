#!/usr/bin/env bash
# What the by-user balancer profile costs: req/s through HAProxy on
# deploy/haproxy/haproxy-by-user.cfg (HTTP mode, each body buffered and its
# username hashed) beside deploy/haproxy/haproxy.cfg (TCP mode, leastconn),
# in front of the same three nodes, in the same run, the two taking turns.
# Everything runs in a network namespace of its own: each node `vorn
# --server` in one more of its own behind a veth pair, as test/deploy_test.cc
# sets them up. The load is wrk with bench/post.lua (8 users), or SCRIPT.
#
#   bench/balancer.sh [path/to/vorn]    (default build/release/vorn)
# Knobs: SCRIPT (the full path of a wrk script), DURATION (wrk seconds, 5),
# ROUNDS (3), CONNECTIONS (64),
# NODE_CPUS (one CPU per node, "4 5 6"), BALANCER_CPUS ("7"), LOAD_CPUS ("8,9").
# Needs root, haproxy, wrk, iproute2 and util-linux.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

vorn=$(readlink -f "${1:-build/release/vorn}")
[ -x "$vorn" ] || { echo "balancer.sh: no vorn binary at $vorn" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "balancer.sh: needs root (network namespaces, veth pairs)" >&2; exit 2; }
for tool in haproxy wrk ip unshare nsenter taskset; do
  command -v "$tool" >/dev/null || { echo "balancer.sh: $tool is missing" >&2; exit 2; }
done

script=$(readlink -f "${SCRIPT:-bench/post.lua}")
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-64}
read -r -a node_cpus <<<"${NODE_CPUS:-4 5 6}"
BALANCER_CPUS=${BALANCER_CPUS:-7}
LOAD_CPUS=${LOAD_CPUS:-8,9}

if [ -z "${VORN_BALANCER_INSIDE:-}" ]; then
  VORN_BALANCER_INSIDE=1 exec unshare -n "$0" "$vorn"
fi
ip link set lo up
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

servers=""
for i in 1 2 3; do
  mkdir "$work/node$i"
  (cd "$work/node$i" && exec taskset -c "${node_cpus[$((i - 1))]}" unshare -n "$vorn" --server 2>"$work/node$i.err") &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do grep -q "Waiting for incoming" "$work/node$i.err" 2>/dev/null && break; sleep 0.05; done
  ip link add "vb$i" type veth peer name "vn$i" netns "$pid"
  ip addr add "10.69.$i.1/24" dev "vb$i"
  ip link set "vb$i" up
  nsenter -t "$pid" -n ip addr add "10.69.$i.2/24" dev "vn$i"
  nsenter -t "$pid" -n ip link set "vn$i" up
  servers+="	server node$i 10.69.$i.2:6969"$'\n'
done

# Each profile as deploy/haproxy/ has it, but in the foreground, with no
# chroot, user, syslog or stats socket, these nodes, and its own port.
adapt() {
  grep -v -E '^\s*(log |chroot|user |group |daemon|stats |server |maxconn)' "deploy/haproxy/$1" |
    sed -e "s/bind :::6969 v4v6/bind 127.0.0.1:$2/" -e 's/^global$/global\n\tmaxconn 4000/'
  printf '%s' "$servers"
}
adapt haproxy.cfg 7001 >"$work/tcp.cfg"
adapt haproxy-by-user.cfg 7002 >"$work/by-user.cfg"
for profile in tcp by-user; do
  haproxy -c -q -f "$work/$profile.cfg"
  taskset -c "$BALANCER_CPUS" haproxy -db -f "$work/$profile.cfg" 2>"$work/$profile.err" &
  pids+=("$!")
done
sleep 3  # the health checks' first pass (inter 2s)

declare -A rates
for round in $(seq "$ROUNDS"); do
  for profile in tcp by-user; do
    port=7001
    [ "$profile" = by-user ] && port=7002
    out=$(taskset -c "$LOAD_CPUS" wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" -s "$script" \
      "http://127.0.0.1:$port/msg")
    rate=$(sed -n -E 's/^Requests\/sec:\s*([0-9.]+).*/\1/p' <<<"$out")
    errors=$(grep -o -E 'err_[a-z]+=[1-9][0-9]*' <<<"$out" | tr '\n' ' ' || true)
    echo "round $round $profile: $rate req/s ${errors:+($errors)}"
    rates[$profile]+="$rate "
  done
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
tcp=$(median "${rates[tcp]}")
by_user=$(median "${rates[by-user]}")
awk -v t="$tcp" -v u="$by_user" 'BEGIN {printf "median: tcp %.0f req/s, by-user %.0f req/s, by-user/tcp %.2f\n", t, u, u / t}'
for i in 1 2 3; do
  echo "node$i stored $(cat "$work/node$i"/*.messages.log 2>/dev/null | wc -l) lines for $(ls "$work/node$i" | wc -l) users"
done
