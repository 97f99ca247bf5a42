#!/usr/bin/env python3
"""The inspector's cost, measured: the same http tunnel with the inspector off
and on, in the same run, in rounds that alternate their order, through the
development relay.

Phases per client: a bulk HTTP download and upload (curl), then a load of
small keep-alive requests with 50 connections (wrk), each with the client's
CPU time from /proc; then, once per client, the client's memory after a
number of requests with 1 MiB answers (bounded in time). A third client, when
--baseline names a build of the current main branch, shows that the
inspector off costs nothing against it.

Pinning: --pin-client puts the client on its own CPUs; everything else (relay,
service, curl, wrk) keeps the script's own affinity, so run the script under
`taskset -c CPUS`.

Writes the figures into bench/RESULTS.md between the inspector markers.
Benchmarks never run in CI."""

import argparse
import json
import os
import re
import statistics
import subprocess
import socket
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from run_e2e import Run, cpu_since, cpu_split, read_line  # noqa: E402
BEGIN = "<!-- inspector benchmark: begin -->"
END = "<!-- inspector benchmark: end -->"


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])


class Tunnel(Run):
    """The relay, the HTTP service and one client of `binary` publishing it,
    with the extra environment `env_on` (e.g. QUORVANTIS_INSPECT); the line
    on standard error matching `announce` (the local server's URL) is kept
    as `local_url`. Processes are started and stopped as run_e2e's are."""

    def __init__(self, build, binary, env_on=None, announce=None, pin_client=""):
        super().__init__(build)
        relay = self.start([self.relay_bin, "-port", "0", "-quiet"], stderr=subprocess.DEVNULL)
        info = json.loads(relay.stdout.readline())
        backend = self.start([os.path.join(ROOT, build, "bench", "http_backend"), "0"])
        port = int(backend.stdout.readline())
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANTIS_")}
        env["QUORVANTIS_SERVER_URL"] = info["api_url"]
        env.update(env_on or {})
        argv = [binary, "http", str(port)]
        if pin_client:
            argv = ["taskset", "-c", pin_client] + argv
        self.client = self.start(argv, env=env, stderr=subprocess.PIPE)
        self.url = read_line(self.client, r"Public URL: (http://\S+)", 30).group(1).rstrip("/")
        read_line(self.client, r"Press Ctrl\+C", 10)
        self.local_url = None
        if announce:
            self.local_url = re.search(announce, self.client.stderr.readline()).group(1)

    def close(self):
        self.__exit__(None, None, None)


def inspector_tunnel(args, binary, inspect):
    env = {"QUORVANTIS_INSPECT": "127.0.0.1:0"} if inspect else None
    return Tunnel(args.build, binary, env, r"inspector: (http://\S+)" if inspect else None,
                  args.pin_client)


class Background:
    """A reader of the client's local server on a thread of its own (`run`,
    until `stop` is set)."""

    def __init__(self):
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def close(self):
        self.stop.set()
        self.thread.join(10)


class Page(Background):
    """What the inspector's page does while open: the list, then the event
    stream; when the stream ends, the browser's retry (1 s), the list again
    and a new stream."""

    def __init__(self, base):
        self.base, self.bytes, self.reloads = base, 0, 0
        super().__init__()

    def run(self):
        host, port = self.base.split("//")[1].split(":")
        while not self.stop.is_set():
            with urllib.request.urlopen(self.base + "/api/requests/http?summary=1&limit=1000",
                                        timeout=10) as r:
                self.bytes += len(r.read())
                self.reloads += 1
            with socket.create_connection((host, int(port)), timeout=10) as s:
                s.sendall(b"GET /api/events HTTP/1.1\r\nHost: %s:%s\r\n\r\n" % (
                    host.encode(), port.encode()))
                s.settimeout(0.5)
                while not self.stop.is_set():
                    try:
                        data = s.recv(1 << 20)
                    except socket.timeout:
                        continue
                    if not data:
                        break
                    self.bytes += len(data)
            self.stop.wait(1.0)


def curl(args, timeout=600):
    out = subprocess.run(["curl", "-s", "-S", "--fail", "-o", "/dev/null", "--max-time", str(timeout)] + args,
                         capture_output=True, text=True, timeout=timeout + 10)
    if out.returncode != 0:
        raise RuntimeError("curl %s: %s" % (args, out.stderr))
    return float(out.stdout)


def wrk(url, seconds, conns=50, pin=""):
    argv = ["wrk", "-t4", "-c%d" % conns, "-d%ds" % seconds, "--latency", url]
    if pin:
        argv = ["taskset", "-c", pin] + argv
    out = subprocess.run(argv,
                         capture_output=True, text=True, timeout=seconds + 60)
    text = out.stdout

    def latency(label):
        m = re.search(r"^\s+%s\s+([\d.]+)(us|ms|s)\b" % re.escape(label), text, re.M)
        scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]
        return float(m.group(1)) * scale

    requests = int(re.search(r"(\d+) requests in", text).group(1))
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: .*", text)
    return {"rps": rate, "p50_ms": latency("50%"), "p99_ms": latency("99%"), "requests": requests,
            "errors": errors.group(0) if errors else ""}


class ClientCPU:
    """The client's CPU seconds and the wall time over a phase."""

    def __init__(self, pid):
        self.pid, self.before, self.t0 = pid, cpu_split(pid), time.time()

    def done(self):
        return cpu_since(self.pid, self.before)[0], time.time() - self.t0


def small_requests(t, seconds, pin_load):
    """wrk's small keep-alive requests, with the client's CPU per request and
    its share of a CPU over the load."""
    cpu = ClientCPU(t.client.pid)
    result = wrk(t.url + "/small", seconds, pin=pin_load)
    used, wall = cpu.done()
    result["cpu_us"] = 1e6 * used / max(1, result["requests"])
    result["busy"] = used / wall
    return result


def bulk(t, args, upload_file):
    result = {}
    cpu = ClientCPU(t.client.pid)
    result["download_MBps"] = curl([t.url + "/bulk?n=%d" % args.bytes, "-w", "%{speed_download}"]) / 1e6
    result["download_cpu_s_GiB"] = cpu.done()[0] / (args.bytes / 2**30)
    cpu = ClientCPU(t.client.pid)
    result["upload_MBps"] = curl(["-X", "POST", "-T", upload_file, "-H",
                                  "Content-Type: application/octet-stream", t.url + "/upload",
                                  "-w", "%{speed_upload}"]) / 1e6
    result["upload_cpu_s_GiB"] = cpu.done()[0] / (args.bytes / 2**30)
    return result


def phases(args, binary, inspect, upload_file):
    t = inspector_tunnel(args, binary, inspect)
    try:
        result = {}
        page = None
        if args.small_only:
            wrk(t.url + "/small", 1, pin=args.pin_load)  # warm-up: the store fills
            if inspect == "page":
                page = Page(t.local_url)
                time.sleep(0.5)
        else:
            result.update(bulk(t, args, upload_file))
        result.update(small_requests(t, args.seconds, args.pin_load))
        if page:
            page.close()
            result["page_MBps"] = page.bytes / 1e6 / args.seconds
            result["page_reloads"] = page.reloads
        result["rss_kib"], result["hwm_kib"] = rss_kib(t.client.pid)
        return result
    finally:
        t.close()


def memory_phase(args, binary, inspect):
    """Requests with 1 MiB answers until --mem-requests have been made or
    --mem-seconds have passed; the client's memory then (with the
    inspector, against the store's cap)."""
    t = inspector_tunnel(args, binary, inspect)
    try:
        made = 0
        start = time.time()
        while made < args.mem_requests and time.time() - start < args.mem_seconds:
            made += wrk(t.url + "/bulk?n=1048576", 5, pin=args.pin_load)["requests"]
        result = {"requests": made, "seconds": time.time() - start}
        result["rss_kib"], result["hwm_kib"] = rss_kib(t.client.pid)
        if inspect:
            out = subprocess.run(["curl", "-s", t.local_url + "/api/status"], capture_output=True, text=True)
            store = json.loads(out.stdout)["store"]
            result.update(store_used=store["used_bytes"], store_max=store["max_bytes"],
                          exchanges=store["exchanges"])
        return result
    finally:
        t.close()


def med(runs, key):
    return statistics.median(r[key] for r in runs)


def spread(rs, key, fmt, scale=1.0):
    """The median of one figure over the rounds, with their range."""
    values = sorted(r[key] * scale for r in rs)
    return "%s (%s-%s)" % (fmt % statistics.median(values), fmt % values[0], fmt % values[-1])


def change(runs, on, off, key):
    """On against off in per cent: the median of the rounds' own ratios (the
    two ran minutes apart at most, so a load that drifts over the run cancels
    out), with their range."""
    ratios = sorted(100.0 * (a[key] / b[key] - 1.0) for a, b in zip(runs[on], runs[off]))
    return "%+.1f %% (%+.1f to %+.1f)" % (statistics.median(ratios), ratios[0], ratios[-1])


def rounds(args, clients, upload_file):
    """--repeat rounds, each in the other order than the one before, so that a
    change of load between the halves of a round favours no client."""
    runs = {name: [] for name, _, _ in clients}
    loads = [os.getloadavg()[0]]
    for i in range(args.repeat):
        for name, path, inspect in (clients if i % 2 == 0 else clients[::-1]):
            r = phases(args, path, inspect, upload_file)
            runs[name].append(r)
            print(i, name, json.dumps(r), flush=True)
        loads.append(os.getloadavg()[0])
    return runs, loads


def command():
    pin = ""
    affinity = sorted(os.sched_getaffinity(0))
    if len(affinity) < os.cpu_count():
        pin = "taskset -c %s " % ",".join(map(str, affinity))
    return pin + "python3 bench/%s %s" % (os.path.basename(sys.argv[0]), " ".join(sys.argv[1:]))


def setting(args, loads):
    return ("Client pinned to CPU `%s`; relay, service, curl and wrk to `%s`. Load average %s over "
            "the run (15 cores)." % (
                args.pin_client or "any", ",".join(map(str, sorted(os.sched_getaffinity(0)))),
                ", ".join("%.1f" % x for x in loads)))


SMALL_BEGIN = "<!-- inspector small requests: begin -->"
SMALL_END = "<!-- inspector small requests: end -->"


def splice(path, begin, end, text):
    try:
        with open(path) as f:
            current = f.read()
    except FileNotFoundError:
        current = ""
    if begin in current and end in current:
        current = current[:current.index(begin)] + text + current[current.index(end) + len(end):]
    else:
        current = current.rstrip("\n") + "\n\n" + text + "\n"
    with open(path, "w") as f:
        f.write(current)


def clients_of(args):
    binary = os.path.join(ROOT, args.build, "quorvantis")
    clients = [("off", binary, False), ("on", binary, True)]
    if args.small_only and args.page:
        clients.append(("on, page open", binary, "page"))
    if args.baseline:
        clients = [("main off", args.baseline, False)] + clients
        if args.small_only:
            clients.insert(1, ("main on", args.baseline, True))
            if args.page:
                clients.insert(2, ("main on, page open", args.baseline, "page"))
    return clients


def small_only(args):
    """Small keep-alive requests only: each client in turn, round after round,
    so that every figure has its baseline from the same minutes."""
    clients = clients_of(args)
    runs, loads = rounds(args, clients, None)
    rows = ["| %s | %s | %s | %s | %s | %s | %s |" % (
        name, spread(runs[name], "rps", "%.0f"), spread(runs[name], "p50_ms", "%.3f"),
        spread(runs[name], "cpu_us", "%.1f"), spread(runs[name], "busy", "%.2f"),
        spread(runs[name], "p99_ms", "%.2f"),
        "%s, %d lists" % (spread(runs[name], "page_MBps", "%.2f"), med(runs[name], "page_reloads"))
        if "page_MBps" in runs[name][0] else "-") for name, _, _ in clients]
    pairs = [("on", "off")] + ([("main on", "main off")] if args.baseline else [])
    if args.page:
        pairs += [("on, page open", "on")] + (
            [("main on, page open", "main on")] if args.baseline else [])
    summary = ["- %s against %s: rate %s, p50 %s, client CPU per request %s." % (
        on, off, change(runs, on, off, "rps"), change(runs, on, off, "p50_ms"),
        change(runs, on, off, "cpu_us")) for on, off in pairs]
    text = "\n".join([
        SMALL_BEGIN,
        "## Inspector on against off: small keep-alive requests (`%s`)" % command(),
        "",
        "Each client started afresh for every round, all clients in each of %d rounds (alternating "
        "order); 1 s of warm-up (the store fills), then %d s of `wrk -t4 -c50` on `/small` (64-byte "
        "answers). %s Medians, the range of the rounds in brackets; client CPU per request from "
        "/proc (user + system) over the load, and the client's busy share of its CPU. Below, each "
        "client against the other in the same round (median of the rounds' ratios, their range in "
        "brackets)." % (
            args.repeat, args.seconds, setting(args, loads)),
        "",
        "| client | req/s | p50 ms | client CPU µs per request | client busy | p99 ms "
        "| page read MB/s |",
        "|---|---|---|---|---|---|---|",
        *rows,
        "",
        *summary,
        SMALL_END,
    ])
    splice(args.out, SMALL_BEGIN, SMALL_END, text)
    print(text)


def full(args):
    clients = clients_of(args)
    with tempfile.NamedTemporaryFile(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as upload:
        block = bytes(range(256)) * 4096
        for _ in range(args.bytes // len(block)):
            upload.write(block)
        upload.flush()
        runs, loads = rounds(args, clients, upload.name)
    memory = {}
    for name, path, inspect in [c for c in clients if c[0] in ("off", "on")]:
        memory[name] = memory_phase(args, path, inspect)
        print("memory", name, json.dumps(memory[name]), flush=True)
    loads.append(os.getloadavg()[0])

    labels = {"main off": "main, inspector off", "off": "inspector off", "on": "inspector on"}
    rows = ["| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
        labels[name], spread(rs, "download_MBps", "%.0f"), spread(rs, "download_cpu_s_GiB", "%.2f"),
        spread(rs, "upload_MBps", "%.0f"), spread(rs, "upload_cpu_s_GiB", "%.2f"),
        spread(rs, "rps", "%.0f"), spread(rs, "p50_ms", "%.3f"), spread(rs, "cpu_us", "%.1f"),
        spread(rs, "busy", "%.2f"), spread(rs, "p99_ms", "%.2f"))
        for name, rs in ((name, runs[name]) for name, _, _ in clients)]
    pairs = [("on", "off")] + ([("off", "main off")] if args.baseline else [])
    summary = ["- %s against %s: download %s, its client CPU per GiB %s; upload %s, its CPU %s; "
               "small requests %s, p50 %s, client CPU per small request %s." % (
                   labels[on], labels[off],
                   change(runs, on, off, "download_MBps"), change(runs, on, off, "download_cpu_s_GiB"),
                   change(runs, on, off, "upload_MBps"), change(runs, on, off, "upload_cpu_s_GiB"),
                   change(runs, on, off, "rps"), change(runs, on, off, "p50_ms"),
                   change(runs, on, off, "cpu_us"))
               for on, off in pairs]
    on, off = memory["on"], memory["off"]
    mem_rows = ["| %s | %d | %.0f | %.1f | %.1f | %s |" % (
        labels[name], m["requests"], m["seconds"], m["rss_kib"] / 1024, m["hwm_kib"] / 1024,
        "%d exchanges, %.1f of %.1f MiB" % (m["exchanges"], m["store_used"] / 2**20, m["store_max"] / 2**20)
        if "exchanges" in m else "-") for name, m in memory.items()]
    text = "\n".join([
        BEGIN,
        "## Inspector on against off (`%s`)" % command(),
        "",
        "An http tunnel through the development relay to `bench/http_backend`; bulk transfers of "
        "%d MiB with curl, %d s of small keep-alive requests with `wrk -t4 -c50`; medians of %d "
        "rounds (alternating order), each client started afresh, the range of the rounds in "
        "brackets; client CPU from /proc (user + system) over each phase. %s" % (
            args.bytes >> 20, args.seconds, args.repeat, setting(args, loads)),
        "",
        "| client | download MB/s | client CPU s per GiB down | upload MB/s | client CPU s per GiB up "
        "| small req/s | p50 ms | client CPU µs per request | client busy | p99 ms |",
        "|---|---|---|---|---|---|---|---|---|---|",
        *rows,
        "",
        "Per round, each client against the other in the same round (median of the rounds' ratios, "
        "their range in brackets):",
        "",
        *summary,
        "",
        "Memory after requests with 1 MiB answers (`wrk -t4 -c50` in 5 s pieces until %d requests "
        "or %d s), one client of each kind:" % (args.mem_requests, args.mem_seconds),
        "",
        "| client | requests | seconds | RSS MiB | peak RSS MiB | store |",
        "|---|---|---|---|---|---|",
        *mem_rows,
        "",
        "Inspector on minus off: RSS %+.1f MiB, peak %+.1f MiB (store cap %.1f MiB)." % (
            (on["rss_kib"] - off["rss_kib"]) / 1024, (on["hwm_kib"] - off["hwm_kib"]) / 1024,
            on["store_max"] / 2**20),
        END,
    ])
    splice(args.out, BEGIN, END, text)
    print(text)


def bench_args(bytes_help, baseline_help):
    """The options both end-to-end benchmarks of the local server take."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--bytes", type=int, default=1 << 30, help=bytes_help)
    ap.add_argument("--seconds", type=int, default=10, help="length of each small-request load")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--baseline", default="", help=baseline_help)
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "RESULTS.md"))
    ap.add_argument("--pin-client", default="", help="taskset CPU list for the clients")
    ap.add_argument("--pin-load", default="", help="taskset CPU list for wrk")
    return ap


def main():
    ap = bench_args("bulk download and upload size", "a client binary built from main (the state before)")
    ap.add_argument("--mem-requests", type=int, default=100000)
    ap.add_argument("--mem-seconds", type=int, default=300, help="time bound of each memory phase")
    ap.add_argument("--small-only", action="store_true",
                    help="only the small-request load, every client (and the baseline with the "
                    "inspector on too) in turn, --repeat rounds; its own section of RESULTS.md")
    ap.add_argument("--page", action="store_true",
                    help="with --small-only: also the inspector on with its page open (the list, "
                    "then the event stream, reconnecting as a browser does)")
    args = ap.parse_args()
    return small_only(args) if args.small_only else full(args)


if __name__ == "__main__":
    sys.exit(main())
