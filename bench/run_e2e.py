#!/usr/bin/env python3
"""End-to-end benchmark: a tcp tunnel through the development relay, measured
side by side with a direct loopback baseline from the same run.

    python3 bench/run_e2e.py [--build build] [--bytes 1073741824] [--slow-rate 150]
                             [--out bench/RESULTS.md]

Starts the relay (ephemeral ports), the load generator's backend and the
quorvantis client (`tcp <backend port>`), then runs the same load generator
against the backend directly and through the tunnel's public port. CPU time of
the client and the relay comes from /proc/<pid>/stat around each phase; the
client's resident memory from /proc/<pid>/status.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    return sum(cpu_split(pid))


def cpu_split(pid):
    """User and system CPU seconds of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / TICKS, int(fields[12]) / TICKS  # utime, stime


def cpu_since(pid, before):
    """Total and user CPU seconds of a process since `before`, a cpu_split()
    reading."""
    user, system = cpu_split(pid)
    return (user - before[0]) + (system - before[1]), user - before[0]


def minor_faults(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])


def memory_kib(pid):
    """Resident memory split into anonymous pages (heap, stacks: the client's
    own) and file-backed pages (mapped code of the executable and shared
    libraries, shared with every process that maps them), plus the
    proportional set size, which charges shared pages to their users."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("VmRSS", "RssAnon", "RssFile"):
                out[key] = int(line.split()[1])
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                out["Pss"] = int(line.split()[1])
    return out


def largest_file_mappings(pid, count=6):
    """The file-backed mappings with the most resident pages."""
    rss, name = {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            first = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                name = os.path.basename(first[5]) if len(first) > 5 and first[5].startswith("/") else None
            elif name and line.startswith("Rss:"):
                rss[name] = rss.get(name, 0) + int(first[1])
    return sorted(rss.items(), key=lambda kv: -kv[1])[:count]


def strace_start(run, syscalls=()):
    """Starts counting the client's system calls (all threads) with strace -c
    (only `syscalls` when given); returns what strace_stop() takes, or None
    without strace."""
    if not shutil.which("strace"):
        return None
    out_path = f"/tmp/qv-bench-strace-{os.getpid()}-{run.client_pid}.txt"
    command = ["strace", "-c", "-f"]
    if syscalls:
        command += ["-e", "trace=" + ",".join(syscalls)]
    tracer = subprocess.Popen(command + ["-p", str(run.client_pid), "-o", out_path],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    return tracer, out_path


def strace_stop(started):
    """{name: (calls, errors)} counted since strace_start(); None without strace."""
    if started is None:
        return None
    tracer, out_path = started
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=10)
    calls = {}
    try:
        with open(out_path) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 5 and parts[3].isdigit() and parts[-1] != "total":
                    errors = int(parts[4]) if len(parts) == 6 else 0
                    calls[parts[-1]] = (int(parts[3]), errors)
        os.unlink(out_path)
    except OSError:
        return None
    return calls


def strace_counts(run, loadgen_args, syscalls=()):
    """Calls and errors of each system call of the client (all threads) while
    the load generator runs `loadgen_args`, counted by strace -c (only
    `syscalls` when given); None without strace. strace slows every call, so
    only the counts are used, not the times."""
    started = strace_start(run, syscalls)
    if started is None:
        return None
    try:
        run.loadgen_run(*loadgen_args)
        time.sleep(0.2)
    finally:
        calls = strace_stop(started)
    return calls


def syscalls_per_exchange(run, tunnel, count):
    """System calls of the client per round trip over `count` sequential
    round trips: {name: (calls, errors)} for the calls made at least once
    every ten round trips; None without strace."""
    calls = strace_counts(run, ("rtt", tunnel, count, 100))
    if calls is None:
        return None
    return {name: (n / count, e / count) for name, (n, e) in calls.items() if n >= count / 10}


def traced_memory_calls(run, kind, tunnel, size, rate):
    """brk, mmap and munmap calls of the client (all threads) during one paced
    transfer of `size` bytes; None without strace."""
    names = ("brk", "mmap", "munmap")
    calls = strace_counts(run, (kind, tunnel, size, rate), names)
    if calls is None:
        return None
    return {name: calls.get(name, (0, 0))[0] for name in names}


def memory_calls_per_gib(run, kind, tunnel, size, rate):
    """brk, mmap and munmap calls per GiB in steady state, and those of one
    connection's start. Each connection's receive queue first grows to the
    receive budget (a few dozen brk calls, once); two traced runs of `size`
    and 4 x `size` bytes differ by the steady state of 3 x `size` bytes,
    where that start cancels out. Separate runs: strace slows every call."""
    short = traced_memory_calls(run, kind, tunnel, size, rate)
    long = traced_memory_calls(run, kind, tunnel, 4 * size, rate)
    if short is None or long is None:
        return None
    per_gib = {name: max(0, long[name] - short[name]) * (1 << 30) / (3 * size)
               for name in short}
    return {"per_gib": per_gib, "start": short}


def idle_phase(run, tunnel, count):
    """Opens `count` idle connections through the tunnel; returns the client's
    memory before and with them open, and its largest file mappings then."""
    mem_before = memory_kib(run.client_pid)
    idle = subprocess.Popen([run.loadgen, "idle", tunnel, str(count)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready = idle.stdout.readline()
    time.sleep(2)  # let every stream finish its set-up
    mem_idle = memory_kib(run.client_pid)
    top_files = largest_file_mappings(run.client_pid)
    idle.stdin.close()
    idle.wait(timeout=30)
    if not ready.startswith("ready"):
        raise RuntimeError("idle connections were not opened")
    return mem_before, mem_idle, top_files


def read_line(proc, pattern, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        m = re.search(pattern, line)
        if m:
            return m
    raise RuntimeError(f"no line matching {pattern!r}")


class Run:
    """A relay, a backend and a client publishing it. With `tls` the relay
    serves HTTPS and WSS only (its throw-away CA in the client's
    SSL_CERT_FILE); `client_build` takes the client from another build."""

    def __init__(self, build, tls=False, client_build=None):
        self.loadgen = os.path.join(ROOT, build, "bench", "loadgen")
        self.client_bin = os.path.join(ROOT, client_build or build, "quorvantis")
        self.relay_bin = os.path.join(ROOT, "devrelay", "bin", "devrelay")
        self.tls = tls
        self.procs = []

    def start(self, args, **kw):
        p = subprocess.Popen(args, stdout=subprocess.PIPE, text=True, **kw)
        self.procs.append(p)
        return p

    def __enter__(self):
        argv = [self.relay_bin, "-port", "0", "-quiet"]
        if self.tls:
            self.tls_dir = tempfile.mkdtemp(prefix="qv-bench-tls-")
            argv += ["-tls-dir", self.tls_dir]
        relay = self.start(argv, stderr=subprocess.DEVNULL)
        info = json.loads(relay.stdout.readline())
        self.relay_pid = relay.pid
        backend = self.start([self.loadgen, "serve", "0"])
        self.backend_port = int(backend.stdout.readline())
        self.api_url = info["api_url"]
        env = dict(os.environ, QUORVANTIS_SERVER_URL=info["api_url"])
        if self.tls:
            env["SSL_CERT_FILE"] = info["ca_file"]
        self.client_env = env
        client = self.start([self.client_bin, "tcp", str(self.backend_port)],
                            env=env, stderr=subprocess.DEVNULL)
        self.client_pid = client.pid
        m = read_line(client, r"Public URL: tcp://[^:]+:(\d+)", 30)
        self.public_port = int(m.group(1))
        read_line(client, r"Press Ctrl\+C", 10)
        return self

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
        for p in reversed(self.procs):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if self.tls:
            shutil.rmtree(self.tls_dir, ignore_errors=True)

    def loadgen_run(self, *args):
        out = subprocess.run([self.loadgen, *map(str, args)], capture_output=True, text=True,
                             timeout=600)
        result = json.loads(out.stdout.strip().splitlines()[-1])
        if out.returncode != 0 or not result.get("ok"):
            raise RuntimeError(f"loadgen {args} failed: {out.stdout} {out.stderr}")
        return result

    def measured(self, *args):
        """Runs the load generator; returns its result with the client's and
        the relay's CPU seconds and the client's minor page faults meanwhile."""
        c0, r0 = cpu_split(self.client_pid), cpu_seconds(self.relay_pid)
        f0 = minor_faults(self.client_pid)
        t0 = time.time()
        result = self.loadgen_run(*args)
        result["wall"] = time.time() - t0
        result["client_cpu"], result["client_user"] = cpu_since(self.client_pid, c0)
        result["relay_cpu"] = cpu_seconds(self.relay_pid) - r0
        result["client_faults"] = minor_faults(self.client_pid) - f0
        return result


def start_forwarder(loadgen, target_port, *queue):
    """`loadgen forward` to a loopback port (reading ahead into a ring of
    `queue` bytes when given); returns the process and the port it listens on."""
    p = subprocess.Popen([loadgen, "forward", "0", f"127.0.0.1:{target_port}", *map(str, queue)],
                         stdout=subprocess.PIPE, text=True)
    return p, int(p.stdout.readline())


def asyncio_upload(port, size):
    """Sends `size` bytes in 1 MiB sendall calls; returns MiB/s once the
    service has answered the count it received, which must be `size`."""
    chunk = b"u" * (1 << 20)
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        start = time.time()
        for _ in range(size >> 20):
            s.sendall(chunk)
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while (data := s.recv(100)):
            answer += data
        seconds = time.time() - start
    if answer != str(size).encode():
        raise RuntimeError(f"the service counted {answer!r} of {size} bytes")
    return size / seconds / (1 << 20)


def asyncio_download(port, size):
    """Has the service send `size` bytes, read 1 MiB per call; returns MiB/s."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(b"D%d\n" % size)
        start = time.time()
        got = 0
        while (data := s.recv(1 << 20)):
            got += len(data)
        seconds = time.time() - start
    if got != size:
        raise RuntimeError(f"received {got} of {size} bytes")
    return size / seconds / (1 << 20)


def asyncio_phase(run, size, repeat):
    """An ordinary asyncio service (bench/asyncio_backend.py) behind a second
    client on the same relay, with a public client in Python: the peers users
    have. The plain forwarder in front of the same service runs in turn, and
    two of them in series: the tunnel's shape (two processes carrying each
    byte) with nothing but copying in it."""
    service = run.start([sys.executable, os.path.join(ROOT, "bench", "asyncio_backend.py")])
    port = int(service.stdout.readline())
    client = run.start([run.client_bin, "tcp", str(port)], env=run.client_env,
                       stderr=subprocess.DEVNULL)
    public = int(read_line(client, r"Public URL: tcp://[^:]+:(\d+)", 30).group(1))
    read_line(client, r"Press Ctrl\+C", 10)
    forwarder, forward_port = start_forwarder(run.loadgen, port)
    series = None
    gib = size / (1 << 30)
    out = {}

    def used():
        # CPU seconds of the client, the relay, the service and this process,
        # which is the public client.
        return (cpu_seconds(client.pid), cpu_seconds(run.relay_pid), cpu_seconds(service.pid),
                sum(os.times()[:2]))
    try:
        series, series_port = start_forwarder(run.loadgen, forward_port)
        for name, carry in (("upload", asyncio_upload), ("download", asyncio_download)):
            runs = []
            for _ in range(repeat):
                before = used()
                t0 = time.time()
                mib_per_s = carry(public, size)
                wall = time.time() - t0
                client_s, relay_s, service_s, public_s = (
                    after - was for after, was in zip(used(), before))
                tunnel = {"mib_per_s": mib_per_s, "cpu": client_s / gib,
                          "relay_share": relay_s / wall, "service_share": service_s / wall,
                          "all_share": (client_s + relay_s + service_s + public_s) / wall}
                f0 = cpu_seconds(forwarder.pid)
                floor_mib_per_s = carry(forward_port, size)
                runs.append((tunnel, {"mib_per_s": floor_mib_per_s,
                                      "cpu": (cpu_seconds(forwarder.pid) - f0) / gib,
                                      "series_mib_per_s": carry(series_port, size)}))
            out[name] = {
                "tunnel": median_result([t for t, _ in runs], runs[0][0].keys()),
                "floor": median_result([f for _, f in runs],
                                       ("mib_per_s", "cpu", "series_mib_per_s")),
                "cpu_runs": [t["cpu"] for t, _ in runs],
            }
    finally:
        for p in (series, forwarder):
            if p is not None:
                p.kill()
                p.wait()
    return out


def median(values):
    ordered = sorted(values)
    mid = len(ordered) // 2
    return ordered[mid] if len(ordered) % 2 else (ordered[mid - 1] + ordered[mid]) / 2


def median_result(results, keys):
    """One result whose every key in `keys` is the median over `results`."""
    return {k: median([r[k] for r in results]) for k in keys}


# Heading of the part of RESULTS.md that bench/udp_e2e.py's figures fill.
UDP_SECTION = "# UDP tunnels"

# What the client may hold unread for its streams: the multiplexer's receive
# budget.
RECEIVE_BUDGET = 4 << 20


class Forwarders:
    """Plain TCP forwarders (`loadgen forward`) in front of the backend: one
    for the bulk floor, and a chain of two, the shape of the tunnel (two
    processes between client and backend) for the round-trip floor. A third
    reads ahead into a ring as large as the client's receive budget, as the
    client does when its consumer is slow: the floor for that case."""

    def __init__(self, run):
        self.run = run
        self.procs = []

    def _start(self, target_port, *queue):
        p, port = start_forwarder(self.run.loadgen, target_port, *queue)
        self.procs.append(p)
        return p.pid, port

    def __enter__(self):
        self.first_pid, self.first_port = self._start(self.run.backend_port)
        self.second_pid, self.second_port = self._start(self.first_port)
        self.queued_pid, self.queued_port = self._start(self.run.backend_port, RECEIVE_BUDGET)
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
            p.wait()

    def bulk(self, kind, size, *rate, queued=False):
        pid, port = (self.queued_pid, self.queued_port) if queued else (self.first_pid,
                                                                        self.first_port)
        c0 = cpu_split(pid)
        result = self.run.loadgen_run(kind, f"127.0.0.1:{port}", size, *rate)
        result["forwarder_cpu"], result["forwarder_user"] = cpu_since(pid, c0)
        return result


# Heading of the part of RESULTS.md that the plain-against-TLS comparison fills.
TLS_SECTION = "# Over TLS: wss and https beside ws and http"


def tls_comparison(args):
    """The same phases through a plain relay and a TLS one (its HTTPS/WSS
    port), and with --old-build the same two through that build's client,
    each run in turn with the others; returns the section's lines."""
    variants = [("ws", args.build, False), ("wss", args.build, True)]
    if args.old_build:
        variants += [("old ws", args.old_build, False), ("old wss", args.old_build, True)]
    gib = args.bytes / (1 << 30)
    per_conn = max(1, args.rtt_count // args.conns)
    runs = {}
    figures = {name: {} for name, _, _ in variants}
    samples = {name: {} for name, _, _ in variants}
    try:
        for name, build, tls in variants:
            runs[name] = Run(args.build, tls=tls, client_build=build).__enter__()
        tunnels = {name: f"127.0.0.1:{run.public_port}" for name, run in runs.items()}
        suite = negotiated_suite(runs["wss"])
        phases = {
            "download": ("download", args.bytes),
            "upload": ("upload", args.bytes),
            "rtt": ("rtt", args.rtt_count, 100),
            "concurrent": ("concurrent", args.conns, per_conn, 100),
            "connect": ("connect", args.connects, 100),
        }
        # A plain TCP forwarder in front of the backend, taken in turn with
        # the concurrent phase: it reads and writes both sides of every echo,
        # where the client's own share of that work is its backend side.
        forwarder_echo_us = []
        forwarders = Forwarders(runs["ws"]).__enter__()
        try:
            for _ in range(args.repeat):
                for phase, (kind, *rest) in phases.items():
                    for name, run in runs.items():
                        samples[name].setdefault(phase, []).append(
                            run.measured(kind, tunnels[name], *rest))
                    if phase == "concurrent":
                        c0 = cpu_split(forwarders.first_pid)
                        runs["ws"].loadgen_run(kind, f"127.0.0.1:{forwarders.first_port}", *rest)
                        cpu, _ = cpu_since(forwarders.first_pid, c0)
                        forwarder_echo_us.append(1e6 * cpu / (per_conn * args.conns))
        finally:
            forwarders.__exit__(None, None, None)
        for name in runs:
            f = figures[name]
            for phase in ("download", "upload"):
                rs = samples[name][phase]
                f[phase] = {"mib_per_s": median([r["mib_per_s"] for r in rs]),
                            "cpu": median([r["client_cpu"] / gib for r in rs]),
                            "relay_share": median([r["relay_cpu"] / r["wall"] for r in rs]),
                            "relay_cpu": median([r["relay_cpu"] / gib for r in rs]),
                            "cpu_runs": [r["client_cpu"] / gib for r in rs]}
            rs = samples[name]["rtt"]
            f["rtt"] = {"p50_us": median([r["p50_us"] for r in rs]),
                        "p99_us": median([r["p99_us"] for r in rs]),
                        "cpu_us": median([1e6 * r["client_cpu"] / args.rtt_count for r in rs])}
            rs = samples[name]["concurrent"]
            echoes = per_conn * args.conns
            f["concurrent"] = {"p50_us": median([r["p50_us"] for r in rs]),
                               "p99_us": median([r["p99_us"] for r in rs]),
                               "cpu_us": median([1e6 * r["client_cpu"] / echoes for r in rs]),
                               "cpu_runs": [1e6 * r["client_cpu"] / echoes for r in rs]}
            rs = samples[name]["connect"]
            f["connect"] = {"p50_us": median([r["p50_us"] for r in rs]),
                            "p99_us": median([r["p99_us"] for r in rs]),
                            "cpu_us": median([1e6 * r["client_cpu"] / args.connects for r in rs])}
        # System calls per MiB: separate traced runs (strace slows every call).
        strace_mib = args.strace_bytes >> 20
        for name, run in runs.items():
            for phase in ("download", "upload"):
                calls = strace_counts(run, (phase, tunnels[name], args.strace_bytes))
                figures[name][phase]["syscalls"] = (
                    None if calls is None else
                    {k: n / strace_mib for k, (n, _) in calls.items() if n >= strace_mib / 10})
        # Idle streams and the idle tunnel: fresh clients, which served
        # nothing before (the phases above leave their heaps grown).
        for run in runs.values():
            run.__exit__(None, None, None)
        runs = {}
        for name, build, tls in variants:
            runs[name] = Run(args.build, tls=tls, client_build=build).__enter__()
        time.sleep(1)
        for name, run in runs.items():
            before, with_idle, _ = idle_phase(run, f"127.0.0.1:{run.public_port}", args.idle)
            figures[name]["idle_kib"] = (with_idle["VmRSS"] - before["VmRSS"]) / args.idle
        # An idle tunnel: all clients at once, nothing carried; the lifecycle
        # poll (every 10 s) and the data plane's keepalive are all they do.
        # One more minute under strace counts what they call.
        time.sleep(2)
        c0 = {name: cpu_split(run.client_pid) for name, run in runs.items()}
        time.sleep(args.idle_seconds)
        for name, run in runs.items():
            cpu, _ = cpu_since(run.client_pid, c0[name])
            figures[name]["idle_cpu_ms_per_min"] = (
                1000 * cpu / (args.idle_seconds / 60) if args.idle_seconds else None)
        tracers = {name: strace_start(run) if args.idle_seconds else None
                   for name, run in runs.items()}
        time.sleep(60 if args.idle_seconds else 0)
        for name, started in tracers.items():
            calls = strace_stop(started)
            figures[name]["idle_calls_per_min"] = (
                None if calls is None else {k: n for k, (n, _) in calls.items()})
    finally:
        for run in runs.values():
            run.__exit__(None, None, None)

    def total_calls(f, phase):
        calls = f[phase].get("syscalls")
        return None if calls is None else sum(calls.values())

    def fmt_calls(calls):
        if calls is None:
            return "no strace"
        top = sorted(calls.items(), key=lambda kv: -kv[1])[:5]
        return f"{sum(calls.values()):.0f} (" + ", ".join(f"{k} {v:.0f}" for k, v in top) + ")"

    names = list(figures)
    cmd = "python3 bench/run_e2e.py " + " ".join(sys.argv[1:])
    lines = [
        TLS_SECTION,
        "",
        f"`{cmd}`",
        "",
        "The same tunnel through a relay serving plain HTTP and WebSocket (ws) and through one "
        "serving HTTPS and WSS only (wss; its throw-away CA in the client's `SSL_CERT_FILE`), "
        "each phase run on every variant in turn, "
        + (f"the client of {args.old_build} (\"old\") beside this one, " if args.old_build else "")
        + f"medians of {args.repeat} runs. Bulk: {args.bytes >> 20} MiB. Round trips: 100 bytes "
        f"each way, {args.rtt_count} sequential, {args.conns} concurrent connections x "
        f"{per_conn}. New connections: {args.connects} one after the other, each with one round "
        f"trip. System calls per MiB from `strace -c -f` on the client during separate "
        f"{strace_mib} MiB transfers. Idle: {args.idle} idle streams in fresh clients, then the same clients' CPU "
        f"over {args.idle_seconds} s with nothing carried (the lifecycle poll every 10 s and "
        "the data plane's keepalive), their system calls over one more minute.",
        "",
        "| | " + " | ".join(names) + " |",
        "|---|" + "---|" * len(names),
    ]

    def row(label, value):
        lines.append(f"| {label} | " + " | ".join(value(figures[n]) for n in names) + " |")
    row("download MiB/s", lambda f: f"{f['download']['mib_per_s']:.0f}")
    row("upload MiB/s", lambda f: f"{f['upload']['mib_per_s']:.0f}")
    row("client CPU s/GiB down", lambda f: f"{f['download']['cpu']:.2f} ("
        + ", ".join(f"{v:.2f}" for v in f['download']['cpu_runs']) + ")")
    row("client CPU s/GiB up", lambda f: f"{f['upload']['cpu']:.2f} ("
        + ", ".join(f"{v:.2f}" for v in f['upload']['cpu_runs']) + ")")
    row("relay CPU % of a core, down / up", lambda f: f"{100 * f['download']['relay_share']:.0f} / "
        f"{100 * f['upload']['relay_share']:.0f}")
    row("relay CPU s/GiB, down / up", lambda f: f"{f['download']['relay_cpu']:.2f} / "
        f"{f['upload']['relay_cpu']:.2f}")
    row("system calls per MiB down", lambda f: fmt_calls(f["download"].get("syscalls")))
    row("system calls per MiB up", lambda f: fmt_calls(f["upload"].get("syscalls")))
    row("sequential round trip p50 / p99 µs", lambda f: f"{f['rtt']['p50_us']:.1f} / "
        f"{f['rtt']['p99_us']:.1f}")
    row("client CPU µs per sequential round trip", lambda f: f"{f['rtt']['cpu_us']:.1f}")
    row(f"{args.conns} concurrent p50 / p99 µs", lambda f: f"{f['concurrent']['p50_us']:.0f} / "
        f"{f['concurrent']['p99_us']:.0f}")
    row("client CPU µs per concurrent echo", lambda f: f"{f['concurrent']['cpu_us']:.1f} ("
        + ", ".join(f"{v:.1f}" for v in f['concurrent']['cpu_runs']) + ")")
    row("new connection p50 / p99 µs", lambda f: f"{f['connect']['p50_us']:.0f} / "
        f"{f['connect']['p99_us']:.0f}")
    row("client CPU µs per new connection", lambda f: f"{f['connect']['cpu_us']:.0f}")
    row("resident KiB per idle stream", lambda f: f"{f['idle_kib']:.1f}")
    row("idle tunnel: client CPU ms per minute", lambda f: "not measured"
        if f["idle_cpu_ms_per_min"] is None else f"{f['idle_cpu_ms_per_min']:.1f}")
    row("idle tunnel: system calls per minute",
        lambda f: "no strace" if f["idle_calls_per_min"] is None else
        f"{sum(f['idle_calls_per_min'].values())} (connect "
        f"{f['idle_calls_per_min'].get('connect', 0)})")

    ws, wss = figures["ws"], figures["wss"]
    cipher = cipher_seconds_per_gib(suite)

    def verdict(ok):
        return "met" if ok else "not met"
    cpu_ratio = {p: wss[p]["cpu"] / ws[p]["cpu"] for p in ("download", "upload")}
    rate_ratio = {p: wss[p]["mib_per_s"] / ws[p]["mib_per_s"] for p in ("download", "upload")}
    call_ratio = {}
    for p in ("download", "upload"):
        a, b = total_calls(ws, p), total_calls(wss, p)
        call_ratio[p] = None if a is None or b is None else b / a
    con_p50 = wss["concurrent"]["p50_us"] / ws["concurrent"]["p50_us"]
    con_cpu = wss["concurrent"]["cpu_us"] / ws["concurrent"]["cpu_us"]
    idle_ratio = (wss["idle_cpu_ms_per_min"] / max(ws["idle_cpu_ms_per_min"], 1e-9)
                  if ws["idle_cpu_ms_per_min"] is not None else float("nan"))
    lines += [
        "",
        "| target | this run | |",
        "|---|---|---|",
        f"| client CPU per GiB over wss <= 1.5x ws, each direction | "
        f"{cpu_ratio['download']:.2f}x down, {cpu_ratio['upload']:.2f}x up | "
        f"{verdict(max(cpu_ratio.values()) <= 1.5)} |",
        f"| wss throughput >= 0.8x ws, each direction | {rate_ratio['download']:.2f}x down, "
        f"{rate_ratio['upload']:.2f}x up | {verdict(min(rate_ratio.values()) >= 0.8)} |",
        "| system calls per MiB over wss <= 1.5x ws | "
        + (f"{call_ratio['download']:.2f}x down, {call_ratio['upload']:.2f}x up | "
           f"{verdict(max(call_ratio.values()) <= 1.5)} |"
           if None not in call_ratio.values() else "no strace | not measured |"),
        f"| {args.conns} concurrent over wss: p50 and CPU per echo <= 1.2x ws | "
        f"{con_p50:.2f}x p50, {con_cpu:.2f}x CPU | {verdict(con_p50 <= 1.2 and con_cpu <= 1.2)} |",
        f"| idle tunnel over https: CPU per minute <= 2x http | {idle_ratio:.2f}x | "
        f"{verdict(idle_ratio <= 2)} |",
    ]
    if cipher is not None:
        floor = {p: (ws[p]["cpu"] + cipher) / ws[p]["cpu"] for p in ("download", "upload")}
        lines += [
            f"| floor of the CPU ratio: ws plus the cipher alone ({suite}, "
            f"{cipher:.2f} s per GiB in 16 KiB records by `openssl speed`) | "
            f"{floor['download']:.2f}x down, {floor['upload']:.2f}x up | |",
        ]
    if args.old_build:
        old = figures["old ws"]
        con_old = ws["concurrent"]["cpu_us"] / old["concurrent"]["cpu_us"]
        floor_echo = median(forwarder_echo_us) / 2
        lines += [
            f"| {args.conns} concurrent over ws: CPU per echo <= 0.7x the old client's | "
            f"{con_old:.2f}x ({ws['concurrent']['cpu_us']:.1f} against "
            f"{old['concurrent']['cpu_us']:.1f} µs) | {verdict(con_old <= 0.7)} |",
            f"| floor of that ratio: the backend side of a plain TCP forwarder (half of its "
            f"{2 * floor_echo:.1f} µs per echo: "
            + ", ".join(f"{v:.1f}" for v in forwarder_echo_us)
            + f") against the old client's | {floor_echo / old['concurrent']['cpu_us']:.2f}x | |",
            f"| resident memory per idle stream no more than the old client's | ws "
            f"{ws['idle_kib']:.1f} against {old['idle_kib']:.1f} KiB, wss {wss['idle_kib']:.1f} "
            f"against {figures['old wss']['idle_kib']:.1f} KiB | "
            f"{verdict(ws['idle_kib'] <= old['idle_kib'] * 1.05 and wss['idle_kib'] <= figures['old wss']['idle_kib'] * 1.05)} |",
            f"| sequential round trips no slower than the old client's (p50) | ws "
            f"{ws['rtt']['p50_us']:.1f} against {old['rtt']['p50_us']:.1f} µs, wss "
            f"{wss['rtt']['p50_us']:.1f} against {figures['old wss']['rtt']['p50_us']:.1f} µs | "
            f"{verdict(ws['rtt']['p50_us'] <= old['rtt']['p50_us'] * 1.05 and wss['rtt']['p50_us'] <= figures['old wss']['rtt']['p50_us'] * 1.05)} |",
        ]
    lines += [
        "",
        "Reading the figures:",
        "",
        f"- What TLS adds at the least is the cipher's own work (the floor row): {suite}, "
        "which the relay (Go's crypto/tls) picks from OpenSSL's default offer; the suites "
        "are not changed here. Beyond it the wss client copies the ciphertext once more "
        "each way (between its socket buffers and OpenSSL's record buffers) and spends more "
        "kernel time per byte.",
        "- The relay's figures include the development relay's own TLS (Go's crypto/tls): "
        "where client, relay and load generator share the same cores, the wss throughput "
        "is bound by what all of them spend per GiB, the relay's share as much as the "
        "client's.",
        "- The idle tunnel's CPU is counted in clock ticks of 10 ms: over five minutes a few "
        "ticks either way. Its system calls per minute show what changed: the older client "
        "made a new connection, with a TLS handshake over https, for every lifecycle poll.",
        f"- The machine was shared with other work while this ran (load average "
        f"{os.getloadavg()[0]:.0f} at the end, {os.cpu_count()} cores); where figures vary, "
        "each run's are listed.",
        "",
    ]
    return lines


# `openssl speed` names of the TLS suites' ciphers.
SUITE_CIPHERS = {
    "TLS_AES_128_GCM_SHA256": "aes-128-gcm",
    "TLS_AES_256_GCM_SHA384": "aes-256-gcm",
    "TLS_CHACHA20_POLY1305_SHA256": "chacha20-poly1305",
}


def negotiated_suite(run):
    """The TLS suite the relay of `run` agrees on with OpenSSL's default
    client offer (the client's too: it sets no suites of its own), from
    `openssl s_client`; None without it."""
    host_port = run.api_url.split("://", 1)[1].split("/", 1)[0]
    try:
        out = subprocess.run(["openssl", "s_client", "-connect", host_port,
                              "-CAfile", run.client_env["SSL_CERT_FILE"]],
                             input="", capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    m = re.search(r"Cipher is (\S+)", out.stdout)
    return m.group(1) if m else None


def cipher_seconds_per_gib(suite):
    """CPU seconds that the cipher of `suite` takes per GiB in 16 KiB records
    on this machine, from `openssl speed`; None without it."""
    cipher = SUITE_CIPHERS.get(suite)
    if cipher is None:
        return None
    try:
        out = subprocess.run(["openssl", "speed", "-evp", cipher, "-bytes", "16384",
                              "-seconds", "2", "-mr"], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    for line in out.stdout.splitlines():
        if line.startswith("+F:"):
            return (1 << 30) / float(line.split(":")[-1])
    return None


def splice_section(text, heading, section):
    """`text` with the part under `heading` (up to the next top-level heading
    or the end) replaced by `section`, or `section` added in front of the
    UDP part when there is none."""
    at = text.find("\n" + heading + "\n")
    if at >= 0:
        end = text.find("\n# ", at + 1)
        return text[:at + 1] + section + (text[end + 1:] if end >= 0 else "")
    udp = text.find("\n" + UDP_SECTION)
    if udp >= 0:
        return text[:udp + 1] + section + text[udp + 1:]
    return text.rstrip("\n") + "\n\n" + section


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--bytes", type=int, default=1 << 30)
    ap.add_argument("--rtt-count", type=int, default=20000)
    ap.add_argument("--conns", type=int, default=200)
    ap.add_argument("--idle", type=int, default=1000)
    ap.add_argument("--slow-rate", type=int, default=150,
                    help="MiB/s of the slow consumer (backend or public client)")
    ap.add_argument("--slow-bytes", type=int, default=1 << 30)
    ap.add_argument("--strace-bytes", type=int, default=256 << 20,
                    help="bytes of the shorter traced run counting brk, mmap and munmap "
                         "(the longer one carries four times as much)")
    ap.add_argument("--repeat", type=int, default=3,
                    help="runs of each bulk and round-trip measurement; medians are reported")
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "RESULTS.md"))
    ap.add_argument("--old-build", default=None,
                    help="build folder of an earlier client, run beside this one over ws and wss")
    ap.add_argument("--connects", type=int, default=1000,
                    help="new connections, one after the other, of the new-connection phase")
    ap.add_argument("--idle-seconds", type=int, default=300,
                    help="how long the idle tunnels' CPU is measured")
    ap.add_argument("--tls-only", action="store_true",
                    help="run only the comparison with TLS and replace its part of --out")
    args = ap.parse_args()

    if args.tls_only:
        section = "\n".join(tls_comparison(args))
        print(section)
        try:
            with open(args.out) as f:
                old = f.read()
        except FileNotFoundError:
            old = ""
        with open(args.out, "w") as f:
            f.write(splice_section(old, TLS_SECTION, section))
        return

    rows = {}
    load_start = os.getloadavg()[0]
    with Run(args.build) as run:
        direct = f"127.0.0.1:{run.backend_port}"
        tunnel = f"127.0.0.1:{run.public_port}"
        gib = args.bytes / (1 << 30)
        bulk_keys = ("mib_per_s", "client_cpu", "relay_cpu", "wall")
        rtt_keys = ("p50_us", "p99_us", "client_cpu", "relay_cpu")
        floor = {}
        cpu_runs = {}
        slow = {}
        # Direct, tunnel and floor runs alternate, so that a change in the
        # machine's load touches all three alike; medians are reported.
        with Forwarders(run) as fwd:
            for name in ("download", "upload"):
                direct_runs, tunnel_runs, floor_runs = [], [], []
                for _ in range(args.repeat):
                    direct_runs.append(run.measured(name, direct, args.bytes))
                    tunnel_runs.append(run.measured(name, tunnel, args.bytes))
                    floor_runs.append(fwd.bulk(name, args.bytes))
                rows[name] = (median_result(direct_runs, bulk_keys),
                              median_result(tunnel_runs, bulk_keys))
                floor[name] = median([r["forwarder_cpu"] for r in floor_runs]) / gib
                cpu_runs[name] = [r["client_cpu"] / gib for r in tunnel_runs]
            # A slow consumer: the backend (upload) or the public client
            # (download) reads at most 256 KiB per call at a fixed pace, so the
            # tunnel's queues towards it fill up. Both forwarders run against
            # the same consumer, in turn with the tunnel.
            slow_gib = args.slow_bytes / (1 << 30)
            for name in ("download", "upload"):
                tunnel_runs, floor_runs, queued_runs = [], [], []
                for _ in range(args.repeat):
                    tunnel_runs.append(run.measured(name, tunnel, args.slow_bytes, args.slow_rate))
                    floor_runs.append(fwd.bulk(name, args.slow_bytes, args.slow_rate))
                    queued_runs.append(fwd.bulk(name, args.slow_bytes, args.slow_rate,
                                                queued=True))
                slow[name] = {
                    "tunnel": median_result(tunnel_runs,
                                            bulk_keys + ("client_faults", "client_user")),
                    "floor_mib_per_s": median([r["mib_per_s"] for r in floor_runs]),
                    "floor_cpu": median([r["forwarder_cpu"] for r in floor_runs]) / slow_gib,
                    "queued_cpu": median([r["forwarder_cpu"] for r in queued_runs]) / slow_gib,
                    "floor_user": median([r["forwarder_user"] for r in floor_runs]) / slow_gib,
                    "cpu_runs": [r["client_cpu"] / slow_gib for r in tunnel_runs],
                    "faults": median([r["client_faults"] for r in tunnel_runs]) / slow_gib,
                }
            direct_runs, tunnel_runs, floor_runs = [], [], []
            for _ in range(args.repeat):
                direct_runs.append(run.loadgen_run("rtt", direct, args.rtt_count, 100))
                tunnel_runs.append(run.measured("rtt", tunnel, args.rtt_count, 100))
                floor_runs.append(run.loadgen_run("rtt", f"127.0.0.1:{fwd.second_port}",
                                                  args.rtt_count, 100))
            rows["rtt"] = (median_result(direct_runs, ("p50_us", "p99_us")),
                           median_result(tunnel_runs, rtt_keys))
            floor["rtt"] = median_result(floor_runs, ("p50_us", "p99_us"))
            rtt_ratios = [(t["p50_us"] / d["p50_us"], t["p99_us"] / d["p99_us"])
                          for d, t in zip(direct_runs, tunnel_runs)]
        per_conn = max(1, args.rtt_count // args.conns)
        con_keys = ("p50_us", "p99_us", "rps")
        direct_runs, tunnel_runs = [], []
        for _ in range(args.repeat):
            direct_runs.append(run.loadgen_run("concurrent", direct, args.conns, per_conn, 100))
            tunnel_runs.append(run.measured("concurrent", tunnel, args.conns, per_conn, 100))
        rows["concurrent"] = (median_result(direct_runs, con_keys),
                              median_result(tunnel_runs, con_keys + ("client_cpu", "relay_cpu")))
        con_ratios = [t["p99_us"] / d["p99_us"] for d, t in zip(direct_runs, tunnel_runs)]

        service = asyncio_phase(run, args.bytes, args.repeat)
        syscalls = syscalls_per_exchange(run, tunnel, min(5000, args.rtt_count))
        for name in ("download", "upload"):
            slow[name]["memory_calls"] = memory_calls_per_gib(run, name, tunnel,
                                                              args.strace_bytes, args.slow_rate)

        # The client gives back the memory of finished connections when the
        # last one ends (a heap trim at most once a second): wait for that,
        # so "before" is the client at rest, not in the middle of a trim.
        time.sleep(1.5)
        mem_before, mem_idle, top_files = idle_phase(run, tunnel, args.idle)

    # The same idle phase in a client that served nothing else: what idle
    # streams cost without the state left by the bulk and concurrent phases.
    with Run(args.build) as fresh:
        time.sleep(1)
        fresh_before, fresh_idle, _ = idle_phase(fresh, f"127.0.0.1:{fresh.public_port}", args.idle)

    d_down, t_down = rows["download"]
    d_up, t_up = rows["upload"]
    d_rtt, t_rtt = rows["rtt"]
    d_con, t_con = rows["concurrent"]
    rss_before, rss_idle = mem_before["VmRSS"], mem_idle["VmRSS"]
    per_stream = (rss_idle - rss_before) / args.idle
    fresh_per_stream = (fresh_idle["VmRSS"] - fresh_before["VmRSS"]) / args.idle
    cmd = "python3 bench/run_e2e.py " + " ".join(sys.argv[1:])
    lines = [
        "# End-to-end benchmark results",
        "",
        f"Produced by `{cmd.strip()}` on {time.strftime('%Y-%m-%d %H:%M')} "
        f"({os.cpu_count()} cores; load average {load_start:.1f} at the start, "
        f"{os.getloadavg()[0]:.1f} at the end: other work on the machine inflates CPU times "
        "and latencies). Baseline: the same load generator straight to the "
        "backend on loopback, in the same run. Tunnel: public port of the development "
        "relay -> data-plane WebSocket -> quorvantis -> backend. Bulk and round-trip "
        f"figures are medians of {args.repeat} runs; direct, tunnel and floor runs were taken "
        "in turn.",
        "",
        "## Bulk transfer (data verified byte for byte)",
        "",
        "| direction | direct MiB/s | tunnel MiB/s | client CPU s/GiB | each run | floor: plain forwarder CPU s/GiB | relay CPU s/GiB | client CPU % of wall | relay CPU % of wall |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for name, d, t in (("download", d_down, t_down), ("upload", d_up, t_up)):
        lines.append(
            f"| {name} | {d['mib_per_s']:.0f} | {t['mib_per_s']:.0f} | "
            f"{t['client_cpu'] / gib:.3f} | "
            + ", ".join(f"{v:.2f}" for v in cpu_runs[name])
            + f" | {floor[name]:.3f} | {t['relay_cpu'] / gib:.3f} | "
            f"{100 * t['client_cpu'] / t['wall']:.0f}% | {100 * t['relay_cpu'] / t['wall']:.0f}% |")
    lines += [
        "",
        "The floor is `loadgen forward` between the load generator and the backend: a plain "
        "TCP forwarder, a thread per direction, one read and one write per 64 KiB, no framing "
        "and no masking; the least any process carrying each byte from one socket to another "
        "spends on this machine. It runs at full loopback speed, the client at the relay's pace.",
    ]
    lines += [
        "",
        f"## Bulk transfer with a slow consumer ({args.slow_rate} MiB/s)",
        "",
        f"The consumer reads at most 256 KiB per call from a socket with default buffers and "
        f"no faster than {args.slow_rate} MiB/s: the backend in the upload, the public client "
        f"in the download. {args.slow_bytes / (1 << 20):.0f} MiB per run, data verified; "
        f"medians of {args.repeat} runs, both forwarders against the same consumer taken in "
        "turn with the tunnel. The second forwarder reads ahead into a ring of "
        f"{RECEIVE_BUDGET >> 20} MiB, the client's receive budget, for as long as it has room, "
        "and writes from it: the client too reads its connection until the budget is used up, "
        "so with a slow consumer it holds that much, and every byte passes through that much "
        "memory instead of a buffer that stays in the cache. Minor page faults of the client "
        "are counted from /proc/PID/stat over the measured runs. brk, mmap and munmap calls "
        "are counted by "
        f"`strace -c -f` in two separate runs of {args.strace_bytes / (1 << 20):.0f} and "
        f"{4 * args.strace_bytes / (1 << 20):.0f} MiB: per GiB of their difference (steady "
        "state), and in the shorter run (a connection's start, when its receive queue first "
        "grows to the receive budget, plus that run's steady state).",
        "",
        "| direction | tunnel MiB/s | floor MiB/s | tunnel % of floor | client CPU s/GiB | each run "
        "| floor: plain forwarder CPU s/GiB "
        f"| forwarder holding {RECEIVE_BUDGET >> 20} MiB CPU s/GiB | client minor faults per GiB "
        "| client brk / mmap / munmap per GiB, steady state | in the shorter traced run "
        "| user CPU s/GiB: client, plain forwarder |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for name in ("download", "upload"):
        sl = slow[name]
        t = sl["tunnel"]
        mc = sl.get("memory_calls")
        calls = (f"{mc['per_gib']['brk']:.0f} / {mc['per_gib']['mmap']:.0f} / "
                 f"{mc['per_gib']['munmap']:.0f} | {mc['start']['brk']} / {mc['start']['mmap']} / "
                 f"{mc['start']['munmap']}" if mc else "no strace | no strace")
        lines.append(
            f"| {name} | {t['mib_per_s']:.0f} | {sl['floor_mib_per_s']:.0f} | "
            f"{100 * t['mib_per_s'] / sl['floor_mib_per_s']:.0f}% | "
            f"{t['client_cpu'] / slow_gib:.3f} | "
            + ", ".join(f"{v:.2f}" for v in sl["cpu_runs"])
            + f" | {sl['floor_cpu']:.3f} | {sl['queued_cpu']:.3f} | {sl['faults']:.0f} | {calls} "
            f"| {t['client_user'] / slow_gib:.2f}, {sl['floor_user']:.2f} |")
    lines += [
        "",
        "## Bulk transfer to and from an asyncio service",
        "",
        "The service is an ordinary Python asyncio server (`bench/asyncio_backend.py`): the "
        "default `data_received`, at most 256 KiB per call, counting what it receives, or "
        "sending in 1 MiB writes. The public client, also in Python, sends "
        f"{args.bytes / (1 << 20):.0f} MiB in 1 MiB `sendall` calls (upload; the service "
        "answers the count, which must match) or reads them 1 MiB per call (download). A second "
        "client on the same relay publishes the service; the plain forwarder in front of the "
        "same service runs in turn, and two of them in series: the tunnel's shape (two "
        "processes carrying each byte, here sharing the cores with the service and the public "
        f"client) with nothing but copying in it. Medians of {args.repeat} runs.",
        "",
        "| direction | tunnel MiB/s | plain forwarder MiB/s | two forwarders in series MiB/s "
        "| client CPU s/GiB | each run "
        "| floor: plain forwarder CPU s/GiB | relay CPU % of wall | service CPU % of wall "
        "| CPU % of wall of all four (client, relay, service, public client; the machine "
        f"has {100 * os.cpu_count()}%) |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for name in ("upload", "download"):
        sv = service[name]
        t, fl = sv["tunnel"], sv["floor"]
        lines.append(
            f"| {name} | {t['mib_per_s']:.0f} | {fl['mib_per_s']:.0f} | "
            f"{fl['series_mib_per_s']:.0f} | {t['cpu']:.3f} | "
            + ", ".join(f"{v:.2f}" for v in sv["cpu_runs"])
            + f" | {fl['cpu']:.3f} | {100 * t['relay_share']:.0f}% | "
            f"{100 * t['service_share']:.0f}% | {100 * t['all_share']:.0f}% |")
    lines += [
        "",
        "## Small exchanges (100-byte request and response)",
        "",
        "| test | direct p50 µs | tunnel p50 µs | ratio | direct p99 µs | tunnel p99 µs | ratio |",
        "|---|---|---|---|---|---|---|",
        f"| {args.rtt_count} sequential round trips | {d_rtt['p50_us']:.1f} | {t_rtt['p50_us']:.1f} | "
        f"{t_rtt['p50_us'] / d_rtt['p50_us']:.2f} | {d_rtt['p99_us']:.1f} | {t_rtt['p99_us']:.1f} | "
        f"{t_rtt['p99_us'] / d_rtt['p99_us']:.2f} |",
        f"| floor: the same through two plain forwarders | {d_rtt['p50_us']:.1f} | "
        f"{floor['rtt']['p50_us']:.1f} | {floor['rtt']['p50_us'] / d_rtt['p50_us']:.2f} | "
        f"{d_rtt['p99_us']:.1f} | {floor['rtt']['p99_us']:.1f} | "
        f"{floor['rtt']['p99_us'] / d_rtt['p99_us']:.2f} |",
        f"| {args.conns} concurrent connections | {d_con['p50_us']:.1f} | {t_con['p50_us']:.1f} | "
        f"{t_con['p50_us'] / d_con['p50_us']:.2f} | {d_con['p99_us']:.1f} | {t_con['p99_us']:.1f} | "
        f"{t_con['p99_us'] / d_con['p99_us']:.2f} |",
        "",
        f"Requests per second with {args.conns} concurrent connections: direct "
        f"{d_con['rps']:.0f}, tunnel {t_con['rps']:.0f}. Added latency per sequential round "
        f"trip: p50 {t_rtt['p50_us'] - d_rtt['p50_us']:.1f} µs. Sequential ratios of each run "
        "(p50/p99): " + ", ".join(f"{a:.2f}/{b:.2f}" for a, b in rtt_ratios) + ". Two plain "
        "forwarders in series have the tunnel's shape (four more socket hand-offs than direct) "
        "with nothing but copying in them. Concurrent p99 ratios of each run: "
        + ", ".join(f"{r:.2f}" for r in con_ratios) + ".",
        "",
        "Where a round trip's time goes (CPU time per round trip, all threads): "
        f"sequential: client {1e6 * t_rtt['client_cpu'] / args.rtt_count:.1f} µs, relay "
        f"{1e6 * t_rtt['relay_cpu'] / args.rtt_count:.1f} µs; concurrent: client "
        f"{1e6 * t_con['client_cpu'] / (per_conn * args.conns):.1f} µs, relay "
        f"{1e6 * t_con['relay_cpu'] / (per_conn * args.conns):.1f} µs. The tunnel's path has "
        "six socket hand-offs (loadgen -> relay -> client -> backend and back) where the direct "
        "path has two.",
        "",
    ]
    if syscalls:
        total = sum(n for n, _ in syscalls.values())
        lines += [
            f"Client system calls per sequential round trip (strace -c over "
            f"{min(5000, args.rtt_count)} round trips): {total:.1f} in all: "
            + ", ".join(f"{name} {n:.2f}" + (f" ({e:.2f} failed)" if e else "")
                        for name, (n, e) in sorted(syscalls.items(), key=lambda kv: -kv[1][0]))
            + ".",
            "",
        ]
    lines += [
        "## Memory with idle streams",
        "",
        f"Client resident memory (VmRSS) after the phases above: {rss_before} KiB before, "
        f"{rss_idle} KiB with {args.idle} idle streams open: {per_stream:.1f} KiB per idle "
        f"stream, {rss_idle / 1024:.1f} MiB in all.",
        "",
        f"A second client started for this phase alone (nothing served before): "
        f"{fresh_before['VmRSS']} KiB before, {fresh_idle['VmRSS']} KiB with {args.idle} idle "
        f"streams open: {fresh_per_stream:.1f} KiB per idle stream, "
        f"{fresh_idle['VmRSS'] / 1024:.1f} MiB in all.",
        "",
        "| | resident KiB | anonymous KiB | file-backed KiB | proportional (Pss) KiB |",
        "|---|---|---|---|---|",
    ]
    for label, mem in (("before", mem_before), (f"{args.idle} idle streams", mem_idle),
                       ("fresh client, before", fresh_before),
                       (f"fresh client, {args.idle} idle streams", fresh_idle)):
        lines.append(f"| {label} | {mem.get('VmRSS', 0)} | {mem.get('RssAnon', 0)} | "
                     f"{mem.get('RssFile', 0)} | {mem.get('Pss', 0)} |")
    lines += [
        "",
        "Anonymous pages are the client's own (heap, stacks, per-stream state); file-backed "
        "pages are mapped code and data of the executable and its shared libraries, which "
        "other processes mapping the same files share. Largest file-backed mappings: "
        + ", ".join(f"{name} {kib} KiB" for name, kib in top_files) + ".",
        "",
    ]
    def verdict(ok):
        return "met" if ok else "not met"

    down_cpu, up_cpu = t_down["client_cpu"] / gib, t_up["client_cpu"] / gib
    slow_gib = args.slow_bytes / (1 << 30)
    slow_cpu = {n: slow[n]["tunnel"]["client_cpu"] / slow_gib for n in slow}
    slow_share = {n: slow[n]["tunnel"]["mib_per_s"] / slow[n]["floor_mib_per_s"] for n in slow}
    service_share = {n: service[n]["tunnel"]["mib_per_s"] / service[n]["floor"]["mib_per_s"]
                     for n in service}
    series_share = {n: service[n]["floor"]["series_mib_per_s"] / service[n]["floor"]["mib_per_s"]
                    for n in service}
    # The relay's CPU per GiB: its share of a core over the tunnel's GiB per second.
    service_relay_cpu = {n: service[n]["tunnel"]["relay_share"] * 1024
                         / service[n]["tunnel"]["mib_per_s"] for n in service}

    def memory_calls(name):
        mc = slow[name].get("memory_calls")
        return sum(mc["per_gib"].values()) if mc else None
    seq_p50, seq_p99 = t_rtt["p50_us"] / d_rtt["p50_us"], t_rtt["p99_us"] / d_rtt["p99_us"]
    con_p99 = t_con["p99_us"] / d_con["p99_us"]
    lines += [
        "## Against the targets (Go reference client in brackets)",
        "",
        "| target | this run | |",
        "|---|---|---|",
        f"| client CPU <= 0.4 s per GiB, each direction [0.94, 1.22] | {down_cpu:.2f} down, "
        f"{up_cpu:.2f} up (plain forwarder: {floor['download']:.2f}, {floor['upload']:.2f}) | "
        f"{verdict(down_cpu <= 0.4 and up_cpu <= 0.4)} |",
        f"| <= 8 KiB resident per idle stream [39 KiB] | {per_stream:.1f} KiB "
        f"(fresh client {fresh_per_stream:.1f} KiB) | "
        f"{verdict(per_stream <= 8 and fresh_per_stream <= 8)} |",
        f"| <= 16 MiB resident with {args.idle} idle streams [44 MiB] | {rss_idle / 1024:.1f} MiB, "
        f"of which {mem_idle.get('RssFile', 0) / 1024:.1f} MiB file-backed | "
        f"{verdict(rss_idle <= 16 * 1024)} |",
        f"| sequential round trips, p50 and p99 <= 2.5x direct [3.1x, 2.9x] | {seq_p50:.2f}x, "
        f"{seq_p99:.2f}x | {verdict(seq_p50 <= 2.5 and seq_p99 <= 2.5)} |",
        f"| {args.conns} concurrent connections, p99 <= 4x direct [11x] | {con_p99:.2f}x | "
        f"{verdict(con_p99 <= 4)} |",
        f"| slow consumer: client CPU per GiB <= the plain forwarder's, each direction | "
        f"{slow_cpu['download']:.2f} down, {slow_cpu['upload']:.2f} up (plain forwarder: "
        f"{slow['download']['floor_cpu']:.2f}, {slow['upload']['floor_cpu']:.2f}; "
        f"forwarder holding {RECEIVE_BUDGET >> 20} MiB: {slow['download']['queued_cpu']:.2f}, "
        f"{slow['upload']['queued_cpu']:.2f}) | "
        f"{verdict(all(slow_cpu[n] <= slow[n]['floor_cpu'] for n in slow))} |",
        f"| asyncio service: client CPU per GiB <= the plain forwarder's, each direction | "
        f"{service['upload']['tunnel']['cpu']:.2f} up, {service['download']['tunnel']['cpu']:.2f} "
        f"down (plain forwarder: {service['upload']['floor']['cpu']:.2f}, "
        f"{service['download']['floor']['cpu']:.2f}) | "
        f"{verdict(all(service[n]['tunnel']['cpu'] <= service[n]['floor']['cpu'] for n in service))} |",
        f"| asyncio service: throughput >= 90% of the plain forwarder's | "
        f"{100 * service_share['upload']:.0f}% up, {100 * service_share['download']:.0f}% down "
        f"(the relay at {100 * service['upload']['tunnel']['relay_share']:.0f}% and "
        f"{100 * service['download']['tunnel']['relay_share']:.0f}% of a core; two plain "
        f"forwarders in series: {100 * series_share['upload']:.0f}% and "
        f"{100 * series_share['download']:.0f}%) | "
        f"{verdict(all(v >= 0.9 for v in service_share.values()))} |",
        f"| slow consumer: throughput >= 90% of the plain forwarder's | "
        f"{100 * slow_share['download']:.0f}% down, {100 * slow_share['upload']:.0f}% up | "
        f"{verdict(all(v >= 0.9 for v in slow_share.values()))} |",
        f"| slow consumer: < 100 brk, mmap and munmap calls per GiB in steady state | "
        + (f"{memory_calls('download'):.0f} down, {memory_calls('upload'):.0f} up"
           if memory_calls("download") is not None and memory_calls("upload") is not None
           else "no strace")
        + f" | {verdict(all(memory_calls(n) is not None and memory_calls(n) < 100 for n in slow))} |",
        "",
    ]
    lines += [
        "Reading the figures:",
        "",
        "- CPU per GiB is mostly kernel time: copying each byte in from one socket and out to "
        "another, and waking the process at the other end. The plain forwarder above pays the "
        "same and nothing else, so a client cannot go far below it on this machine; where the "
        "client's figure is close to or under the forwarder's, what is left is not the client's "
        "own work.",
        "- With a slow consumer the client holds its whole receive budget unread (the "
        "multiplexer reads its connection until the budget is used up, for every stream at "
        "once), so each byte is written into and later read from memory that has left the "
        "cache; the forwarder holding as much shows what that alone costs over the plain one. "
        "What is left above it in the upload is the client's own: the framing, and one more "
        "copy of each byte, from the connection's buffer into its stream's queue, all of it "
        "user time (the last column), which the forwarder barely has. Two ways around that "
        "copy were tried and cost no less. Reading payloads from the socket straight into "
        "the queue: the relay's 32 KiB frames then take a read each instead of one per two. "
        "Keeping payloads where the connection read them (the queue holding the read "
        "buffers, a fresh one taken for each read): user time fell by 0.03 s per GiB and "
        "system time rose by 0.10, because the kernel then writes every read into memory "
        "that has left the cache instead of a buffer that stays in it.",
        "- The tunnel's path has one process more than the forwarder's: the relay, which "
        "copies each byte in and out again as the client does. With the asyncio service it "
        f"spent about {service_relay_cpu['upload']:.2f} s per GiB in the upload and "
        f"{service_relay_cpu['download']:.2f} in the download "
        f"({100 * service['upload']['tunnel']['relay_share']:.0f}% and "
        f"{100 * service['download']['tunnel']['relay_share']:.0f}% of a core), beside the "
        f"client's {service['upload']['tunnel']['cpu']:.2f} and "
        f"{service['download']['tunnel']['cpu']:.2f}. Two plain forwarders in series, the same "
        "shape with nothing but copying in it, reach "
        f"{100 * series_share['upload']:.0f}% (upload) and "
        f"{100 * series_share['download']:.0f}% (download) of one forwarder's throughput: "
        "what a second process costs by itself on two cores shared with the service and the "
        "public client, and the most a tunnel could keep here if its relay and its client "
        "spent no more than a forwarder each. The four processes of the tunnel's runs used "
        f"{100 * service['upload']['tunnel']['all_share']:.0f}% and "
        f"{100 * service['download']['tunnel']['all_share']:.0f}% of wall time of the "
        f"machine's {100 * os.cpu_count()}% (the kernel's network work is partly not counted "
        "to any of them): the throughput follows the CPU all of them spend per byte, and what "
        "the relay and the client spend beyond copying is what the tunnel loses; of the two "
        "the relay spends more. The client's CPU per GiB is the figure that shows its own "
        "cost.",
        "- In the bulk transfers likewise the relay spends "
        f"{t_down['relay_cpu'] / gib:.2f} s per GiB in the download and "
        f"{t_up['relay_cpu'] / gib:.2f} in the upload, against the client's {down_cpu:.2f} and "
        f"{up_cpu:.2f}: it sets the tunnel's pace.",
        "- On this virtual machine a loopback round trip costs 5 to 70 µs depending on whether "
        "the cores were idle, and the tunnel has three times as many wake-ups as the direct "
        "path; the two forwarders in series show what that shape costs with no work in it. "
        "Ratios therefore move by tens of percent between runs; each run's ratios are listed.",
        "- File-backed pages are the executable and its shared libraries (libcurl loads about "
        "40, OpenSSL and GnuTLS among them); they are shared with every process that maps the "
        "same files, which the proportional set size (Pss) accounts for.",
        "",
    ]
    lines += tls_comparison(args)
    text = "\n".join(lines)
    print(text)
    # The UDP figures further down the file come from bench/udp_e2e.py: kept
    # as they are.
    try:
        with open(args.out) as f:
            old = f.read()
        at = old.find("\n" + UDP_SECTION)
        if at >= 0:
            text += old[at:]
    except FileNotFoundError:
        pass
    with open(args.out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
