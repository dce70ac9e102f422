#!/usr/bin/env bash
# One whole send (process start to exit) against a local server, side by side
# in one hyperfine run: vorn, the raw-socket C yardstick (send.c, see
# common.sh), the same yardstick linked with the shared C library as vorn is
# (what loading the C library costs alone), and curl posting the same
# request. The server is the yardstick limit-server.c; without the yardsticks
# it is vorn's own server, and vorn is timed beside curl alone. Everything
# runs inside one network namespace of its own with only loopback up.
#
#   bench/send.sh [path/to/vorn]      (or VORN=...; default build/release/vorn,
#                                      then build/bench/vorn)
# Knobs: RUNS (hyperfine runs per command), SEND_ROUNDS (they come in), WARMUP,
# CLIENT_CPU and SERVER_CPUS
# (taskset lists); QUICK=1 (see common.sh) shortens them.
# Needs root (unshare -n), hyperfine, gcc with a static libc, curl, jq.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

vorn=${1:-${VORN:-}}
if [ -z "$vorn" ]; then
  for candidate in build/release/vorn build/bench/vorn; do
    if [ -x "$candidate" ]; then vorn=$candidate; break; fi
  done
fi
[ -n "$vorn" ] && [ -x "$vorn" ] || { echo "send.sh: no vorn binary (give its path)" >&2; exit 2; }
vorn=$(readlink -f "$vorn")

if [ -n "$QUICK" ]; then
  RUNS=${RUNS:-100}; WARMUP=${WARMUP:-10}
fi
RUNS=${RUNS:-1000}
WARMUP=${WARMUP:-100}
SEND_ROUNDS=${SEND_ROUNDS:-10}
# The client on the first allowed CPU, the server on the next two; with
# fewer than 4 allowed CPUs both share them all.
read -ra allowed <<< "$(allowedCpus)"
if [ ${#allowed[@]} -ge 4 ]; then
  CLIENT_CPU=${CLIENT_CPU:-$(cpuList 0 1)}; SERVER_CPUS=${SERVER_CPUS:-$(cpuList 1 2)}
else
  CLIENT_CPU=${CLIENT_CPU:-$(cpuList 0 ${#allowed[@]})}; SERVER_CPUS=${SERVER_CPUS:-$CLIENT_CPU}
fi
canPin "$CLIENT_CPU" && canPin "$SERVER_CPUS" || exit 2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -n "$yardsticks" ]; then
  gcc -O2 -static -o "$work/send" "$yardsticks/send.c"
  gcc -O2 -o "$work/send-shared" "$yardsticks/send.c"
  gcc -O2 -pthread -o "$work/limit-server" "$yardsticks/limit-server.c"
  server=("$work/limit-server" --threads 2)
else
  server=("$vorn" --server)
fi
mkdir "$work/client" "$work/server"
printf bench > "$work/client/.vorn-username"
printf '{"username":"bench","message":"hello"}' > "$work/client/body.json"

unshare -n bash -s "$vorn" "$work" "$RUNS" "$WARMUP" "$CLIENT_CPU" "$SERVER_CPUS" "$SEND_ROUNDS" "${server[@]}" <<'INNER'
set -euo pipefail
vorn=$1 work=$2 runs=$3 warmup=$4 client_cpu=$5 server_cpus=$6 rounds=$7
shift 7
ip link set lo up
cd "$work/server"
taskset -c "$server_cpus" "$@" >/dev/null 2>&1 &
server=$!
trap 'kill -KILL $server 2>/dev/null || true' EXIT
cd "$work/client"
for _ in $(seq 200); do
  ss -ltn | grep -q ':6969 ' && break
  sleep 0.05
done
# Each client must really deliver, or the timing means nothing.
"$vorn" --msg hello 2>&1 | grep -q 'Server Response: Message has been received successfully!'
curl -sS -o /dev/null --fail -H 'Content-Type: application/json' --data-binary @body.json \
    http://localhost:6969/msg
commands=(-n vorn "$vorn --msg hello")
if [ -x "$work/send" ]; then
  "$work/send" >/dev/null 2>&1
  commands+=(-n send.c "$work/send hello" -n send.c-shared "$work/send-shared hello")
fi
commands+=(-n curl "curl -s -o /dev/null -H Content-Type:application/json --data-binary @body.json http://localhost:6969/msg")

# The runs come in rounds, each command's in turn and the order turned by one
# each round, so that a slow stretch of the machine falls on all commands
# alike rather than on whichever hyperfine happened to be timing then.
count=$(( ${#commands[@]} / 3 ))
per_round=$(( (runs + rounds - 1) / rounds ))
for round in $(seq 0 $((rounds - 1))); do
  turned=()
  for i in $(seq 0 $((count - 1))); do
    j=$(( (i + round) % count * 3 ))
    turned+=("${commands[@]:j:3}")
  done
  taskset -c "$client_cpu" hyperfine -N --style basic --warmup $(( round == 0 ? warmup : warmup / rounds + 1 )) \
      --runs "$per_round" --export-json "$work/send-$round.json" "${turned[@]}" >/dev/null
done
jq -s '[.[].results[]] | group_by(.command)
       | map({command: .[0].command, times: (map(.times) | add)})
       | map(. + {mean: (.times | add / length), median: (.times | sort | .[length / 2 | floor])})
       | {results: .}' "$work"/send-*.json > "$work/send.json"
INNER
[ -z "$RESULTS" ] || cp "$work/send.json" "$RESULTS/send.json"

echo "$RUNS runs each in $SEND_ROUNDS rounds, after $WARMUP warm-up runs; client CPUs $CLIENT_CPU, server CPUs $SERVER_CPUS"
jq -r '
  (.results | map({(.command): .}) | add) as $r
  | def us(x): x * 1e6 | floor;
    ($r | to_entries[] | "\(.key | . + "              " | .[0:14]) mean \(us(.value.mean)) µs  median \(us(.value.median)) µs"),
    (if $r["send.c"] then
       "vorn / send.c = \($r.vorn.mean / $r["send.c"].mean * 100 | round / 100)  (aim: at most 1.15)",
       "vorn / send.c-shared = \($r.vorn.mean / $r["send.c-shared"].mean * 100 | round / 100)  (send.c-shared / send.c = \($r["send.c-shared"].mean / $r["send.c"].mean * 100 | round / 100): the shared C library alone)"
     else empty end),
    "vorn / curl   = \($r.vorn.mean / $r.curl.mean * 100 | round / 100)  (aim: under 0.5)"
' "$work/send.json"
