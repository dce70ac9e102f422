#!/usr/bin/env python3
"""The one table of a benchmark run: reads what the benchmarks left in a
results folder and writes table.md there, and prints it.

  bench/table.py RESULTS_DIR

Reads server.jsonl and server-meta.json (bench/server.sh), alloc.json
(alloc_bench), send.json (bench/send.sh, hyperfine) and json_bench.json
(json_bench), each where present. A row per figure, and per connection count
where the figure has one; a column per server CPU count. Each cell reads
"vorn / yardstick = ratio" against the yardstick the target names (the
per-message one, or the coalescing one), marked with whether the target is
met, and vorn's ratio to the other yardstick beside it; without the
yardsticks, vorn's own figure.
"""
import json
import os
import statistics
import sys

YARD = "limit-server"  # the yardstick storing each message with open, write, close
COAL = "limit-coalesce"  # the same, appending a storing batch's messages per file at once
YARD_NAMES = {YARD: "per-message", COAL: "coalescing"}
MET, MISSED = "✓", "✗ missed"
SYSCALL_COUNTING = {"all": "perf, every syscalls:sys_enter_* tracepoint",
                    "short": "perf, a short list of tracepoints, the rest as (other)", "strace": "strace -c -f"}


def load_jsonl(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def load_json(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def number(value, unit=""):
    if value is None:
        return "?"
    if abs(value) >= 1000:
        text = f"{value:,.0f}"
    elif abs(value) >= 100:
        text = f"{value:.0f}"
    elif abs(value) >= 10:
        text = f"{value:.1f}"
    else:
        text = f"{value:.2f}"
    return text + unit


def mark(ok):
    return MET if ok else MISSED


class Table:
    def __init__(self, results_dir):
        self.meta = load_json(os.path.join(results_dir, "server-meta.json")) or {}
        self.records = load_jsonl(os.path.join(results_dir, "server.jsonl"))
        for r in self.records:
            if "cpus" in r:
                r["cpus"] = int(r["cpus"])
        self.counts = self.meta.get("cpu_counts", [])
        self.yard = self.meta.get("yardstick", False)
        self.yards = [YARD] + ([COAL] if self.meta.get("coalescing") else []) if self.yard else []
        self.alloc = load_json(os.path.join(results_dir, "alloc.json"))
        self.send = load_json(os.path.join(results_dir, "send.json"))
        self.json_bench = load_json(os.path.join(results_dir, "json_bench.json"))
        self.rows = []

    def find(self, mode, server, cpus, **match):
        found = []
        for r in self.records:
            if r.get("mode") != mode or r.get("cpus") != cpus:
                continue
            if "skipped" not in r and r.get("server") != server:
                continue
            if all(r.get(k) == v for k, v in match.items()):
                found.append(r)
        return found

    def median(self, mode, server, cpus, key, **match):
        values = [r[key] for r in self.find(mode, server, cpus, **match) if r.get(key) is not None]
        return statistics.median(values) if values else None

    def round_ratios(self, mode, yard, cpus, key, **match):
        """vorn / yard for each round that both ran: the servers take turns
        within a round, so these pairs ran minutes apart at most."""
        def by_round(server):
            return {r["round"]: r[key] for r in self.find(mode, server, cpus, **match)
                    if r.get(key) is not None and r.get("round") is not None}
        v, y = by_round("vorn"), by_round(yard)
        return sorted(v[k] / y[k] for k in v if y.get(k))

    def error(self, mode, cpus, **match):
        for r in self.records:
            if r.get("mode") == mode and r.get("cpus") == cpus and "error" in r:
                if all(r.get(k) == v for k, v in match.items()):
                    return f"failed ({r.get('server')}: {r['error']})"
        return "not measured"

    def add(self, figure, target, cells):
        self.rows.append([figure, target] + cells)

    def ratio_row(self, figure, target, mode, key, test, unit="", reference=YARD, **match):
        """vorn / yardstick = ratio for one median figure, against the
        reference yardstick; test(ratio) says whether the target is met (None:
        no target). vorn's ratio to the other yardstick follows."""
        cells = []
        judged = test is not None and reference in self.yards
        for n in self.counts:
            v = self.median(mode, "vorn", n, key, **match)
            if v is None:
                cells.append(self.error(mode, n, **match))
                continue
            if not self.yard:
                cells.append(number(v, unit))
                continue
            parts = []
            for yard in sorted(self.yards, key=lambda y: y != reference):
                y = self.median(mode, yard, n, key, **match)
                if not y:
                    parts.append(f"{YARD_NAMES[yard]} ?")
                elif yard == reference:
                    ratio = v / y
                    spread = ""
                    if judged:
                        rounds = self.round_ratios(mode, yard, n, key, **match)
                        if len(rounds) > 1:
                            spread = f" (rounds {rounds[0]:.2f}–{rounds[-1]:.2f})"
                    parts.append(f"{number(v, unit)} / {number(y, unit)} = {ratio:.2f}"
                                 + (f" {mark(test(ratio))}" if judged else "") + spread)
                else:
                    parts.append(f"×{v / y:.2f} of {YARD_NAMES[yard]} {number(y, unit)}")
            if reference not in self.yards:
                parts.insert(0, f"{number(v, unit)}, no {YARD_NAMES[reference]} yardstick:")
            cells.append("; ".join(parts))
        if not self.yard:
            target = "(no yardstick)"
        elif test is not None and not judged:
            target += f" (not judged: no {YARD_NAMES[reference]} yardstick)"
        self.add(figure, target, cells)

    def build(self):
        connections = self.meta.get("connections", [])
        small = {"workload": "small"}
        for c in connections:
            if c == 1:
                self.ratio_row("1. req/s, 1 conn.", "≥ 1.0× per-message", "load", "rps", lambda r: r >= 1.0,
                               connections=c, **small)
            else:
                self.ratio_row(f"1. req/s, {c} conn.", "≥ 1.0× coalescing", "load", "rps", lambda r: r >= 1.0,
                               reference=COAL, connections=c, **small)
        self.ratio_row("1. req/s, 4 KiB messages, 256 conn.", "≥ 1.0× coalescing", "load", "rps",
                       lambda r: r >= 1.0, reference=COAL, connections=256, workload="4k")
        self.ratio_row("1. req/s, 10,000 user names, 256 conn.", "≥ 0.95× per-message", "load", "rps",
                       lambda r: r >= 0.95, connections=256, workload="10k")
        self.busy_row(connections)
        for c in connections:
            judged = c >= 16
            self.ratio_row(f"2. p99 latency, {c} conn.", "≤ 1.5× coalescing" if judged else "(none)", "load",
                           "p99_us", (lambda r: r <= 1.5) if judged else None, " µs", reference=COAL,
                           connections=c, **small)
            self.ratio_row(f"2. … p90 latency, {c} conn.", "(none)", "load", "p90_us", None, " µs",
                           reference=COAL, connections=c, **small)
        for workload, label in (("4k", "4 KiB messages"), ("10k", "10,000 user names")):
            self.ratio_row(f"2. p99 latency, {label}, 256 conn.", "(none)", "load", "p99_us", None, " µs",
                           reference=COAL, connections=256, workload=workload)
        self.loss_rows()
        for c in connections:
            judged = c == 256
            self.ratio_row(f"4. CPU time per request, {c} conn.", "≤ 1.0× coalescing" if judged else "(none)",
                           "load", "cpu_us_per_request", (lambda r: r <= 1.0) if judged else None, " µs",
                           reference=COAL, connections=c, **small)
        for workload, label in (("4k", "4 KiB messages"), ("10k", "10,000 user names")):
            self.ratio_row(f"4. CPU time per request, {label}, 256 conn.", "(none)", "load", "cpu_us_per_request",
                           None, " µs", reference=COAL, connections=256, workload=workload)
        self.syscall_rows()
        self.idle_rows()
        self.big_body_rows()
        self.alloc_rows()
        self.send_rows()
        self.json_rows()

    def busy_row(self, connections):
        """How much of its CPUs each server used: where neither is near 100 %,
        the load (4 wrk CPUs) is what limits req/s."""
        cells = []
        for n in self.counts:
            parts = []
            for c in connections:
                shares = []
                for server in ["vorn"] + self.yards:
                    runs = [r for r in self.find("load", server, n, connections=c, workload="small") if "cpu_s" in r]
                    busy = [r["cpu_s"] / (r["duration_us"] / 1e6 * n) * 100 for r in runs]
                    shares.append(f"{statistics.median(busy):.0f}%" if busy else "?")
                parts.append(f"{c}: {' / '.join(shares)}")
            cells.append(", ".join(parts))
        who = " / ".join(["vorn"] + [YARD_NAMES[y] for y in self.yards])
        self.add(f"1. … server CPUs busy (CPU time / run time × CPUs), per connection count ({who})", "(none)", cells)

    def loss_rows(self):
        lost_cells, drain_cells = [], []
        for n in self.counts:
            parts, all_kept = [], True
            for server in list(reversed(self.yards)) + ["vorn"]:
                runs = [r for r in self.find("load", server, n) if "requests" in r]
                if not runs:
                    parts.append(f"{server}: ?")
                    continue
                lost = sum(r["lost"] for r in runs)
                answered = sum(r["requests"] for r in runs)
                if server == "vorn":
                    all_kept = lost == 0
                parts.append(f"{YARD_NAMES.get(server, 'vorn')} lost {lost:,} of {answered:,}")
            lost_cells.append("; ".join(reversed(parts)) + f" {mark(all_kept)}")
            drains = [r["drain_s"] for r in self.find("load", "vorn", n) if r.get("drain_s") is not None]
            killed = [r for r in self.find("load", "vorn", n) if "requests" in r and r.get("drain_s") is None]
            if drains and not killed:
                drain_cells.append(f"max {max(drains):.3f} s, median {statistics.median(drains):.3f} s"
                                   f" {mark(max(drains) < 1)}")
            else:
                drain_cells.append(f"{len(killed)} run(s) did not end within 30 s {MISSED}" if killed else "?")
        self.add("3. answered but not stored (after SIGTERM; yardstick: after its files stop growing), all load runs",
                 "vorn: 0", lost_cells)
        self.add("3. drain: SIGTERM to exit of vorn, all load runs", "< 1 s", drain_cells)

    def syscall_rows(self):
        def per_request(server, n):
            runs = [r for r in self.find("syscalls", server, n) if "per_request" in r]
            return runs[0] if runs else None

        servers = ["vorn"] + self.yards
        names = set()
        for n in self.counts:
            for server in servers:
                run = per_request(server, n)
                if run:
                    names.update(k for k, v in run["per_request"].items() if v > 0.01)
        cells = []
        for n in self.counts:
            v = per_request("vorn", n)
            if not v:
                cells.append(self.error("syscalls", n))
                continue
            parts = [f"{v['total_per_request']:.2f}"]
            for yard in self.yards:
                y = per_request(yard, n)
                parts.append(f"{y['total_per_request']:.2f}" if y else "?")
            cells.append(" / ".join(parts))
        who = " / ".join(["vorn"] + [YARD_NAMES[y] for y in self.yards])
        self.add(f"5. system calls per request, 256 conn., all ({who})", "(none)", cells)

        def order(name):
            run = per_request("vorn", self.counts[-1]) if self.counts else None
            return -(run["per_request"].get(name, 0) if run else 0), name

        for name in sorted(names, key=order):
            cells = []
            for n in self.counts:
                parts = []
                for server in servers:
                    run = per_request(server, n)
                    parts.append(f"{run['per_request'].get(name, 0):.2f}" if run else "?")
                cells.append(" / ".join(parts))
            self.add(f"5. … `{name}` per request", "(none)", cells)

    def idle_rows(self):
        """Figures 6 and 7: the memory rows of every connection count first,
        then the latency rows; a count that could not be measured anywhere is
        one row that says why."""
        memory, latency = [], []
        for count in self.meta.get("idle_connections", []):
            skipped = [r for n in self.counts for r in self.find("idle", None, n, connections=count) if "skipped" in r]
            if self.counts and len(skipped) == len(self.counts):
                memory.append([f"6./7. idle connections and a new client's latency, {count:,}", "vorn ≤ 512 B; ≤ ×2",
                               f"not measured: {skipped[0]['skipped']}"] + ["same"] * (len(self.counts) - 1))
                continue
            cells = {"silent": [], "posted": [], "latency": []}
            for n in self.counts:
                skip = [r for r in skipped if r.get("cpus") == n]
                v = next((r for r in self.find("idle", "vorn", n, connections=count) if "accepted" in r), None)
                y = next((r for r in self.find("idle", YARD, n, connections=count) if "accepted" in r), None)
                if skip or not v:
                    why = f"not measured: {skip[0]['skipped']}" if skip else self.error("idle", n, connections=count)
                    for key in cells:
                        cells[key].append(why)
                    continue
                accepted = "" if v["accepted"] == count else f" ({v['accepted']} accepted)"
                for key, field in (("silent", "bytes_per_silent"), ("posted", "bytes_per_posted")):
                    text = f"{v[field]:.0f} B"
                    if y:
                        text += f" / {y[field]:.0f} B"
                    cells[key].append(f"{text}{accepted} {mark(v[field] <= 512)}")
                text = (f"{v['latency_silent_us']:.0f} / {v['latency_alone_us']:.0f} µs = ×{v['latency_ratio']:.2f}"
                        f" (after one post on each ×{v['latency_ratio_posted']:.2f})")
                if y:
                    text += f"; yard ×{y['latency_ratio']:.2f}"
                cells["latency"].append(f"{text} {mark(v['latency_ratio'] <= 2)}")
            who = "vorn / yard" if self.yard else "vorn"
            memory.append([f"6. RSS per idle connection, {count:,} silent ({who})", "vorn ≤ 512 B"] + cells["silent"])
            memory.append([f"6. RSS per idle connection, {count:,} after one post on each", "vorn ≤ 512 B"]
                          + cells["posted"])
            latency.append([f"7. new client's post latency beside {count:,} idle connections / with none"
                            f" (median of {self.meta.get('posts', '?')}; vorn)", "≤ ×2"] + cells["latency"])
        self.rows += memory + latency

    def big_body_rows(self):
        size = self.meta.get("big_body", 0)
        memory, intake = [], []
        for n in self.counts:
            v = next((r for r in self.find("bigbody", "vorn", n) if "multiple" in r), None)
            y = next((r for r in self.find("bigbody", YARD, n) if "multiple" in r), None)
            if not v:
                memory.append(self.error("bigbody", n))
                intake.append(memory[-1])
                continue
            text = f"{v['multiple']:.2f}× ({v['answered_s']:.1f} s)"
            if not (v["status"] == 200 and v["stored"]):
                text += f" status {v['status']}, stored {v['stored']}"
            if y:
                text += f" / {y['multiple']:.2f}× ({y['answered_s']:.1f} s)"
            memory.append(f"{text} {mark(v['multiple'] <= 1.25 and v['stored'])}")
            # Older results have the time to the answer only.
            rate = lambda r: r.get("intake_gb_per_s", r["size"] / r["answered_s"] / 1e9)
            if y:
                ratio = rate(v) / rate(y)
                intake.append(f"{rate(v):.2f} / {rate(y):.2f} GB/s = {ratio:.2f} {mark(ratio >= 0.9)}")
            else:
                intake.append(f"{rate(v):.2f} GB/s")
        self.add(f"8. peak RSS growth for one {size >> 20} MiB body, as a multiple of it (time to the answer)",
                 "about 1× (≤ 1.25×)", memory)
        self.add(f"8. intake of one {size >> 20} MiB body: its bytes / time to the answer",
                 "≥ 0.9× per-message" if self.yard else "(no yardstick)", intake)

    def alloc_rows(self):
        first = lambda text: [text] + ["same (in process)"] * (len(self.counts) - 1)
        if not self.alloc:
            self.add("9. heap allocations per request", "(none)", first("not measured (no alloc_bench)"))
            return
        for way, label in (("pipelined", "pipelined"), ("sequential", "one at a time")):
            f = self.alloc[way]
            self.add(f"9. heap allocations per request, {label} (vorn only; in process, "
                     f"{self.alloc['requests']:,} after {self.alloc['warmup']:,})", "(none)",
                     first(f"{f['total']:.2f}: connection's thread {f['loop']:.2f} (new {f['loop_new']:.2f},"
                           f" malloc {f['loop_malloc']:.2f}), storing thread {f['storing']:.2f};"
                           f" {f['bytes']:.0f} B"))

    def send_rows(self):
        first = lambda text: [text] + ["same (server CPUs 1-2)"] * (len(self.counts) - 1)
        if not self.send:
            return
        times = {r["command"]: r["mean"] for r in self.send["results"]}
        v = times.get("vorn")
        if v is None:
            return
        if "send.c" in times:
            ratio = v / times["send.c"]
            self.add("one whole send, hyperfine mean: vorn / send.c", "ratio ≤ 1.15",
                     first(f"{v * 1e6:.0f} / {times['send.c'] * 1e6:.0f} µs = {ratio:.2f} {mark(ratio <= 1.15)}"))
        if "send.c-shared" in times:
            # The yardstick with the shared C library, as vorn has it: how much
            # of the first ratio loading the C library takes by itself.
            shared = times["send.c-shared"]
            self.add("one whole send: vorn / send.c with the shared C library", "(loading it alone: send.c-shared / send.c)",
                     first(f"{v * 1e6:.0f} / {shared * 1e6:.0f} µs = {v / shared:.2f} "
                           f"(alone {shared / times.get('send.c', shared):.2f})"))
        if "curl" in times:
            ratio = v / times["curl"]
            self.add("one whole send, hyperfine mean: vorn / curl", "ratio < 0.5",
                     first(f"{v * 1e6:.0f} / {times['curl'] * 1e6:.0f} µs = {ratio:.2f} {mark(ratio < 0.5)}"))

    def json_rows(self):
        if not self.json_bench:
            return
        parts = []
        for b in self.json_bench.get("benchmarks", []):
            if b.get("run_type", "iteration") == "iteration":
                name = b["name"].removeprefix("BM_").removesuffix("MessageEvent")
                parts.append(f"{name} {b['real_time']:.0f} {b['time_unit']}")
        if parts:
            self.add("JSON codec, one message (vorn only)", "(none)",
                     [", ".join(parts)] + ["same (one thread)"] * (len(self.counts) - 1))

    def load_cpus_text(self):
        by_count = self.meta.get("load_cpus_by_count") or {}
        lists = [by_count.get(str(n), self.meta.get("load_cpus")) for n in self.counts]
        if len(set(lists)) <= 1:
            return str(lists[0] if lists else self.meta.get("load_cpus"))
        return ", ".join(f"{l} for {n} server CPUs" for n, l in zip(self.counts, lists))

    def markdown(self):
        header = ["Figure", "Target"] + [f"{n} server CPUs" for n in self.counts]
        lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
        for row in self.rows:
            lines.append("| " + " | ".join(str(cell).replace("|", "\\|") for cell in row) + " |")
        m = self.meta
        kind = "Quick pass" if m.get("quick") else "Reduced pass (knobs set)" if m.get("reduced") else "Full pass"
        covered = (f"{kind}: server CPUs {', '.join(map(str, self.counts))}"
                   f" (the first of the allowed CPUs {m.get('allowed_cpus', m.get('machine_cpus', '?'))}),"
                   f" load (wrk -t min(l,c), l the number of load CPUs) on CPUs {self.load_cpus_text()};"
                   f" connections {', '.join(map(str, m.get('connections', [])))}"
                   f" (40-byte messages over 8 names; at 256 also 4 KiB messages and 10,000 names);"
                   f" median of {m.get('rounds')} run(s) of {m.get('duration')} s each, storing on;"
                   f" system calls over {m.get('syscall_duration')} s"
                   f" ({SYSCALL_COUNTING.get(m.get('syscall_events'), '?')});"
                   f" idle connections {', '.join(f'{c:,}' for c in m.get('idle_connections', []))};"
                   f" large body {m.get('big_body', 0) >> 20} MiB.")
        notes = [covered]
        if self.yard:
            notes.append("Cells: vorn / yardstick (limit-server.c, same run, same CPUs) = ratio against the"
                         " yardstick the target names, then vorn's ratio to the other one; per-message: each"
                         " message stored with open, write, close; coalescing (--coalesce): the messages a"
                         " storing thread takes at once that go to one file with one open, writev, close."
                         " ✓ target met, ✗ missed; the verdict is on the ratio of the medians, and"
                         " \"(rounds a–b)\" gives the lowest and highest ratio of vorn to that yardstick"
                         " within one round, where the two ran minutes apart at most: a target that"
                         " falls inside that spread is nearer than the machine measures. Where no server"
                         " keeps its CPUs near 100 % busy, the load CPUs limit req/s and the ratio says little."
                         " The yardstick allocates one queue item per message (figure 9 is vorn's alone).")
            if not self.meta.get("coalescing"):
                notes.append("No coalescing yardstick: the targets against it are not judged.")
        else:
            notes.append("No C yardsticks (../shared/bench): vorn alone, absolute figures; the ratio targets"
                         " (req/s, latency, CPU time, intake, the whole send) are not judged, the absolute ones"
                         " (loss, drain, idle memory, large-body memory) are.")
        notes += m.get("notes", [])
        return "\n".join(lines) + "\n\n" + "\n".join(notes) + "\n"


def main():
    results_dir = sys.argv[1]
    table = Table(results_dir)
    table.build()
    text = table.markdown()
    with open(os.path.join(results_dir, "table.md"), "w") as out:
        out.write(text)
    print(text, end="")


if __name__ == "__main__":
    main()
