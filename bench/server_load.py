#!/usr/bin/env python3
"""One measurement of one message server, run inside a network namespace of
its own (bench/server.sh starts it under `unshare -n`).

The server is started in a fresh working directory, pinned with taskset to
--cpus; this script and the load it makes run on --load-cpus. The result is
one JSON object, appended to --out, and one line of text on standard output.

  server_load.py load      --connections C --duration S   wrk with post.lua;
                           req/s, latency, CPU time, what was stored, drain
  server_load.py syscalls  --connections C --duration S   the same load under
                           `perf stat -e syscalls:sys_enter_*` (or strace -c)
  server_load.py idle      --connections N --posts P      RSS per idle
                           connection, silent and after one post on each, and
                           the post latency of a new client beside them
  server_load.py bigbody   --size BYTES                   peak RSS while one
                           message of BYTES is taken and stored

--no-sigterm: the server does not end cleanly on SIGTERM (the C yardstick);
what it stored is counted once its files stop growing, then it is killed.
"""
import argparse
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

PORT = 6969
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# Loopback's ephemeral ports (net.ipv4.ip_local_port_range) allow about
# 28,000 connections per client address; idle connections come from
# 127.0.0.2 on, this many per address.
CONNECTIONS_PER_ADDRESS = 20000


def request_bytes(username, message):
    body = json.dumps({"username": username, "message": message}, separators=(",", ":")).encode()
    head = ("POST /msg HTTP/1.1\r\nHost: 127.0.0.1:6969\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    return head + body


def read_reply(sock):
    """Reads one reply with a Content-Length; gives its status code."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("connection closed before the reply")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    match = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    length = int(match.group(1)) if match else 0
    while len(rest) < length:
        chunk = sock.recv(length - len(rest))
        if not chunk:
            raise ConnectionError("connection closed inside the reply")
        rest += chunk
    return int(head.split(b" ", 2)[1])


class Server:
    """The server under test, in a fresh working directory, pinned to its CPUs."""

    def __init__(self, binary, cpus, extra_args=()):
        self.dir = tempfile.mkdtemp(prefix="server.", dir=os.environ.get("BENCH_WORK"))
        binary = os.path.abspath(binary)
        self.process = subprocess.Popen(["taskset", "-c", cpus, binary, "--server", *extra_args], cwd=self.dir,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.pid = self.process.pid
        self.rusage = None
        deadline = time.monotonic() + 20
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f"{binary} ended at start-up (status {self.process.returncode})")
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{binary} does not listen on port {PORT}")
                time.sleep(0.02)

    def cpu_seconds(self):
        """User plus system time of all its threads so far (clock-tick resolution)."""
        with open(f"/proc/{self.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS

    def status_kib(self, key):
        with open(f"/proc/{self.pid}/status") as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise KeyError(key)

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def threads(self):
        return len(os.listdir(f"/proc/{self.pid}/task"))

    def thread_times(self):
        """Per thread (by id): nanoseconds on a CPU, nanoseconds runnable but
        waiting for one (/proc/.../schedstat), and its voluntary and
        involuntary context switches."""
        times = {}
        for tid in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{tid}/schedstat") as stat:
                    on_cpu, waiting, _ = (int(f) for f in stat.read().split())
                switches = {}
                with open(f"/proc/{self.pid}/task/{tid}/status") as status:
                    for line in status:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            key, value = line.split(":")
                            switches[key] = int(value)
            except (OSError, ValueError):  # the thread ended, or no schedstats in this kernel
                continue
            times[int(tid)] = (on_cpu, waiting, switches.get("voluntary_ctxt_switches", 0),
                               switches.get("nonvoluntary_ctxt_switches", 0))
        return times

    def stored_bytes(self):
        total = 0
        for name in os.listdir(self.dir):
            if name.endswith(".messages.log"):
                total += os.stat(os.path.join(self.dir, name)).st_size
        return total

    def stored_lines(self):
        lines = 0
        for name in os.listdir(self.dir):
            if name.endswith(".messages.log"):
                with open(os.path.join(self.dir, name), "rb") as log:
                    while chunk := log.read(1 << 24):
                        lines += chunk.count(b"\n")
        return lines

    def wait_until_stored(self, quiet_for=0.5, limit=30):
        """Waits until the message log files stop growing (for a server that
        cannot be asked to finish its storing)."""
        deadline = time.monotonic() + limit
        last, since = -1, time.monotonic()
        while time.monotonic() < deadline:
            now = self.stored_bytes()
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet_for:
                return
            time.sleep(0.05)

    def terminate(self, limit=30):
        """SIGTERM, then waits for the exit; gives the seconds it took, or None
        if it had to be killed after `limit` seconds."""
        start = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        while True:
            pid, status, rusage = os.wait4(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.rusage = rusage
                self.process.returncode = os.waitstatus_to_exitcode(status)
                return time.monotonic() - start
            if time.monotonic() - start > limit:
                self.kill()
                return None
            time.sleep(0.001)

    def kill(self):
        if self.process.returncode is None:
            self.process.kill()
            _, status, self.rusage = os.wait4(self.pid, 0)
            self.process.returncode = os.waitstatus_to_exitcode(status)

    def close(self):
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


def run_wrk(connections, duration, post_lua, message_bytes=None, names=None):
    # One wrk thread for each load CPU (this process is pinned to them by now).
    threads = min(len(os.sched_getaffinity(0)), connections)
    command = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{duration}s", "-s", post_lua,
               f"http://127.0.0.1:{PORT}/msg"]
    if message_bytes or names:  # post.lua's own arguments
        command += ["--", str(message_bytes or 40)] + ([str(names)] if names else [])
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    line = next((l for l in output.splitlines() if l.startswith("RESULT ")), None)
    if line is None:
        raise RuntimeError("wrk printed no RESULT line:\n" + output)
    result = {}
    for pair in line.split()[1:]:
        key, value = pair.split("=")
        result[key] = float(value) if "." in value else int(value)
    result["errors"] = sum(v for k, v in result.items() if k.startswith("err_"))
    result["rps"] = result["requests"] / (result["duration_us"] / 1e6)
    return result


def measure_load(args):
    server = Server(args.server, args.cpus, args.server_arg)
    try:
        cpu_before = server.cpu_seconds()
        threads_before = server.thread_times()
        wrk = run_wrk(args.connections, args.duration, args.post_lua, args.message_bytes, args.names)
        threads_after = server.thread_times()
        result = dict(wrk)
        # What each thread did during the load, in thread id order (the main
        # thread first): where threads outnumber CPUs, the time they spent
        # runnable but without a CPU is what requests waited for.
        result["threads"] = [
            {"tid": tid, "cpu_ms": (after[0] - before[0]) / 1e6, "wait_ms": (after[1] - before[1]) / 1e6,
             "voluntary": after[2] - before[2], "involuntary": after[3] - before[3]}
            for tid, after in sorted(threads_after.items()) if (before := threads_before.get(tid))]
        result["cpu_wait_ms"] = sum(t["wait_ms"] for t in result["threads"])
        # The CPU time covers the run and the storing of what it posted.
        if args.no_sigterm:
            # Its storing threads may be behind by many thousand messages
            # and starved of a CPU for a while on a busy machine: two quiet
            # seconds, so that what is still queued is not counted as lost.
            server.wait_until_stored(quiet_for=2)
            result["cpu_s"] = server.cpu_seconds() - cpu_before
            server.kill()
            result["drain_s"] = None
        else:
            result["drain_s"] = server.terminate()
            usage = server.rusage
            result["cpu_s"] = usage.ru_utime + usage.ru_stime - cpu_before
            result["exit_status"] = server.process.returncode
        result["stored"] = server.stored_lines()
        result["lost"] = max(0, wrk["requests"] - result["stored"])
        result["cpu_us_per_request"] = result["cpu_s"] * 1e6 / max(1, wrk["requests"])
        drain = "n/a" if result["drain_s"] is None else f"{result['drain_s']:.3f} s"
        summary = (f"{result['rps']:.0f} req/s p90 {result['p90_us']} p99 {result['p99_us']} µs,"
                   f" {result['cpu_us_per_request']:.2f} µs CPU/req, {result['cpu_wait_ms']:.0f} ms waiting for a CPU,"
                   f" stored {result['stored']} of {wrk['requests']} answered, drain {drain}")
        return result, summary
    finally:
        server.close()


# The calls a network server makes, for the short pass: perf takes about
# 60 ms to remove each tracepoint it used, 20 s for all of them. What these
# miss is counted as "(other)" through the one raw tracepoint of every call.
SHORT_SYSCALL_LIST = """read write readv writev recvfrom sendto recvmsg sendmsg epoll_wait epoll_pwait
    epoll_ctl accept accept4 openat close futex ioctl fcntl setsockopt getsockopt mmap munmap madvise brk
    newfstatat lseek shutdown poll ppoll nanosleep sched_yield rt_sigprocmask eventfd2 timerfd_settime
    mprotect io_uring_enter""".split()


def syscall_events(which):
    if which == "all":
        return "syscalls:sys_enter_*,raw_syscalls:sys_enter"
    return ",".join(["raw_syscalls:sys_enter"] + [f"syscalls:sys_enter_{name}" for name in SHORT_SYSCALL_LIST])


def count_with_perf(server, work, which, run_load):
    """Counts the server's system calls during run_load() with perf's
    syscall tracepoints; gives the count per call and the total."""
    control, ack, out = (os.path.join(work, name) for name in ("control", "ack", "out"))
    os.mkfifo(control)
    os.mkfifo(ack)
    # Started with its counters off and turned on and off through the
    # control FIFO: attaching to every thread takes a while, and the count
    # covers exactly the load and the storing after it.
    perf = subprocess.Popen(["perf", "stat", "-x,", "-o", out, "-D", "-1", "--control", f"fifo:{control},{ack}",
                             "-e", syscall_events(which), "-p", str(server.pid)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    control_fd = os.open(control, os.O_WRONLY)  # opens once perf listens
    ack_fd = os.open(ack, os.O_RDONLY)

    def command(word):
        os.write(control_fd, word.encode() + b"\n")
        os.read(ack_fd, 5)

    command("enable")
    wrk = run_load()
    command("disable")
    perf.send_signal(signal.SIGINT)
    perf.wait(timeout=120)
    counts, total = {}, 0
    with open(out) as report:
        for line in report:
            fields = line.strip().split(",")
            if len(fields) < 3 or not fields[0].isdigit():
                continue
            if fields[2] == "raw_syscalls:sys_enter":
                total = int(fields[0])
            elif fields[2].startswith("syscalls:sys_enter_"):
                counts[fields[2][len("syscalls:sys_enter_"):]] = int(fields[0])
    # Calls that no listed tracepoint counted (only with the short list).
    counts["(other)"] = max(0, total - sum(counts.values()))
    return wrk, counts, total


def count_with_strace(server, work, run_load):
    """The same through `strace -c -f`, where perf's tracepoints cannot be
    had; ptrace slows every call, so the server serves far fewer requests."""
    out = os.path.join(work, "out")
    strace = subprocess.Popen(["strace", "-c", "-f", "-q", "-o", out, "-p", str(server.pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:  # until every thread is traced
        traced = []
        for task in os.listdir(f"/proc/{server.pid}/task"):
            with open(f"/proc/{server.pid}/task/{task}/status") as status:
                traced.append(any(l.startswith("TracerPid:") and l.split()[1] != "0" for l in status))
        if all(traced):
            break
        time.sleep(0.05)
    wrk = run_load()
    strace.send_signal(signal.SIGINT)
    strace.wait(timeout=60)
    counts = {}
    with open(out) as report:
        for line in report:
            fields = line.split()
            # "% time, seconds, usecs/call, calls, [errors,] syscall"
            if len(fields) >= 5 and fields[-1] != "total" and fields[3].isdigit():
                try:
                    float(fields[0])
                except ValueError:
                    continue
                counts[fields[-1]] = int(fields[3])
    return wrk, counts, sum(counts.values())


def measure_syscalls(args):
    server = Server(args.server, args.cpus, args.server_arg)
    work = tempfile.mkdtemp(prefix="syscalls.", dir=os.environ.get("BENCH_WORK"))
    try:
        def run_load():
            wrk = run_wrk(args.connections, args.duration, args.post_lua)
            server.wait_until_stored(quiet_for=0.3)
            return wrk

        if args.syscalls == "strace":
            wrk, counts, total = count_with_strace(server, work, run_load)
        else:
            wrk, counts, total = count_with_perf(server, work, args.syscalls, run_load)
        requests = max(1, wrk["requests"])
        per_request = {name: n / requests for name, n in counts.items() if n}
        result = {"requests": wrk["requests"], "rps": wrk["rps"], "threads": server.threads(),
                  "events": args.syscalls, "per_request": dict(sorted(per_request.items(), key=lambda kv: -kv[1])),
                  "total_per_request": total / requests}
        shown = ", ".join(f"{k} {v:.2f}" for k, v in result["per_request"].items() if v > 0.01)
        return result, f"{result['total_per_request']:.2f} syscalls/req: {shown}"
    finally:
        server.close()
        shutil.rmtree(work, ignore_errors=True)


def fresh_post_latency_us(count):
    """Median time of one post on a new connection: connect, request, reply."""
    request = request_bytes("fresh", "the quick brown fox jumps over lazy dogs")
    times = []
    for _ in range(count):
        start = time.perf_counter()
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.sendall(request)
            if read_reply(sock) != 200:
                raise RuntimeError("a fresh post was not answered with 200")
        times.append((time.perf_counter() - start) * 1e6)
    return statistics.median(times)


def settled_rss_kib(server, limit=10):
    """VmRSS once two reads 200 ms apart agree."""
    deadline = time.monotonic() + limit
    last = server.status_kib("VmRSS")
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = server.status_kib("VmRSS")
        if now == last:
            break
        last = now
    return last


def measure_idle(args):
    count = args.connections
    server = Server(args.server, args.cpus, args.server_arg)
    sockets = []
    try:
        # The first post pays for what the server sets up on first use.
        fresh_post_latency_us(20)
        latency_alone = fresh_post_latency_us(args.posts)
        descriptors_before = server.descriptors()
        rss_before = settled_rss_kib(server)
        for i in range(count):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.bind((f"127.0.0.{2 + i // CONNECTIONS_PER_ADDRESS}", 0))
            sock.connect(("127.0.0.1", PORT))
            sockets.append(sock)
        # Measured only once the server holds them all.
        deadline = time.monotonic() + 60
        while server.descriptors() - descriptors_before < count and time.monotonic() < deadline:
            time.sleep(0.05)
        accepted = server.descriptors() - descriptors_before
        rss_silent = settled_rss_kib(server)
        latency_silent = fresh_post_latency_us(args.posts)
        request = request_bytes("idle", "one post on each idle connection")
        for start in range(0, len(sockets), 1000):
            batch = sockets[start:start + 1000]
            for sock in batch:
                sock.sendall(request)
            for sock in batch:
                sock.settimeout(30)
                if read_reply(sock) != 200:
                    raise RuntimeError("a post on an idle connection was not answered with 200")
        rss_posted = settled_rss_kib(server)
        latency_posted = fresh_post_latency_us(args.posts)
        result = {"connections": count, "accepted": accepted, "rss_before_kib": rss_before,
                  "bytes_per_silent": (rss_silent - rss_before) * 1024 / max(1, accepted),
                  "bytes_per_posted": (rss_posted - rss_before) * 1024 / max(1, accepted),
                  "latency_alone_us": latency_alone, "latency_silent_us": latency_silent,
                  "latency_posted_us": latency_posted,
                  "latency_ratio": latency_silent / latency_alone,
                  "latency_ratio_posted": latency_posted / latency_alone}
        summary = (f"{accepted} of {count} accepted: {result['bytes_per_silent']:.0f} B/connection silent,"
                   f" {result['bytes_per_posted']:.0f} B after one post; new client's post"
                   f" {latency_alone:.0f} µs alone, {latency_silent:.0f} µs beside them"
                   f" (x{result['latency_ratio']:.2f})")
        return result, summary
    finally:
        for sock in sockets:
            sock.close()
        server.close()


def measure_big_body(args):
    size = args.size
    server = Server(args.server, args.cpus, args.server_arg)
    try:
        fresh_post_latency_us(5)
        prefix, suffix = b'{"username":"big","message":"', b'"}'
        text_bytes = size - len(prefix) - len(suffix)
        try:  # the peak from here on: "5" resets VmHWM to the current RSS
            with open(f"/proc/{server.pid}/clear_refs", "w") as clear:
                clear.write("5")
            peak_reset = True
        except OSError:
            peak_reset = False
        rss_before = server.status_kib("VmRSS")
        start = time.monotonic()
        with socket.create_connection(("127.0.0.1", PORT), timeout=120) as sock:
            sock.sendall(("POST /msg HTTP/1.1\r\nHost: 127.0.0.1:6969\r\nContent-Type: application/json\r\n"
                          f"Content-Length: {size}\r\n\r\n").encode() + prefix)
            # Streamed from one reused block: the client never holds the body.
            block = b"x" * (1 << 20)
            left = text_bytes
            while left > 0:
                piece = block if left >= len(block) else block[:left]
                sock.sendall(piece)
                left -= len(piece)
            sock.sendall(suffix)
            status = read_reply(sock)
        answered_s = time.monotonic() - start
        stored_path = os.path.join(server.dir, "big.messages.log")
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            if os.path.exists(stored_path) and os.stat(stored_path).st_size >= text_bytes + 1:
                break
            time.sleep(0.05)
        stored_s = time.monotonic() - start
        stored = os.path.exists(stored_path) and os.stat(stored_path).st_size == text_bytes + 1
        peak = server.status_kib("VmHWM")
        result = {"size": size, "status": status, "stored": stored, "peak_reset": peak_reset,
                  "rss_before_kib": rss_before, "peak_kib": peak,
                  "multiple": (peak - rss_before) * 1024 / size, "answered_s": answered_s, "stored_s": stored_s,
                  "intake_gb_per_s": size / answered_s / 1e9}
        summary = (f"{size >> 20} MiB body: status {status}, stored {stored}, peak RSS +{(peak - rss_before) >> 10} MiB"
                   f" = {result['multiple']:.2f} x body; answered in {answered_s:.2f} s"
                   f" ({result['intake_gb_per_s']:.2f} GB/s), stored in {stored_s:.1f} s")
        return result, summary
    finally:
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["load", "syscalls", "idle", "bigbody"])
    parser.add_argument("--server", required=True, help="the server binary; it is run with --server")
    parser.add_argument("--cpus", required=True, help="taskset list of the server's CPUs")
    parser.add_argument("--load-cpus", required=True, help="taskset list of the load's CPUs")
    parser.add_argument("--no-sigterm", action="store_true")
    parser.add_argument("--server-arg", action="append", default=[], metavar="ARG",
                        help="one more argument for the server, after --server")
    parser.add_argument("--connections", type=int, default=256)
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--posts", type=int, default=200)
    parser.add_argument("--syscalls", choices=["all", "short", "strace"], default="all",
                        help="perf with every syscall tracepoint or the short list (much quicker to set up),"
                             " or strace -c where perf's tracepoints cannot be had")
    parser.add_argument("--size", type=int, default=1 << 30)
    parser.add_argument("--post-lua", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "post.lua"))
    parser.add_argument("--message-bytes", type=int, help="post.lua: the size of each message (default 40)")
    parser.add_argument("--names", type=int, help="post.lua: the number of user names it turns over (default 8)")
    parser.add_argument("--tag", action="append", default=[], metavar="KEY=VALUE",
                        help="copied into the result (server name, CPU count, round)")
    parser.add_argument("--out", help="a file the JSON result is appended to")
    args = parser.parse_args()

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # Servers and clients hold many descriptors; the hard limit is the bound.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    try:
        os.sched_setaffinity(0, parse_cpu_list(args.load_cpus))
    except (OSError, ValueError) as failure:
        print(f"cannot pin the load to CPUs {args.load_cpus}: {failure}", file=sys.stderr)
        return 2

    measure = {"load": measure_load, "syscalls": measure_syscalls, "idle": measure_idle,
               "bigbody": measure_big_body}[args.mode]
    try:
        result, summary = measure(args)
    except Exception as failure:  # one failed measurement costs its cell of the table only
        result, summary = {"error": f"{type(failure).__name__}: {failure}"}, f"failed: {failure}"
    scale = {"size": args.size} if args.mode == "bigbody" else {"connections": args.connections}
    result = {"mode": args.mode, **scale, **dict(tag.split("=", 1) for tag in args.tag), **result}
    if args.out:
        with open(args.out, "a") as out:
            out.write(json.dumps(result) + "\n")
    print(summary, flush=True)


def parse_cpu_list(text):
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


if __name__ == "__main__":
    sys.exit(main())
